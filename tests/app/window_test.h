#pragma once

// What the in-process window tests share: the program's settings on the private servers of
// ./test.sh, the error-box hook that records each box in place of showing it, and the reset
// of the servers before each case. A test class derives from WindowTest and calls its steps
// from its own initTestCase, init and cleanupTestCase slots.

#include "admin.h"
#include "app/error_box.h"
#include "db/settings.h"
#include "test_env.h"

#include <QObject>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStringList>
#include <QTimer>
#include <QWidget>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace hcs::test {

class WindowTest : public QObject {
protected:
    // The window's parts as Qt's own tests reach them: by object name among the window's
    // children, not through the window's members (which keep their design names for the
    // program's own use). A part the window lacks fails the test.
    static QPushButton* btn1(const QWidget& w) { return part<QPushButton>(w, "btn1"); }
    static QPlainTextEdit* mm1(const QWidget& w) { return part<QPlainTextEdit>(w, "mm1"); }
    static QPlainTextEdit* mm2(const QWidget& w) { return part<QPlainTextEdit>(w, "mm2"); }
    static QTimer* tmr_cierra(const QWidget& w) { return part<QTimer>(w, "tmr_cierra"); }

    template <typename T> static T* part(const QWidget& w, const char* name) {
        T* found = w.findChild<T*>(QString::fromLatin1(name), Qt::FindDirectChildrenOnly);
        if (found == nullptr)
            throw std::logic_error(std::string("the window has no part named ") + name);
        return found;
    }

    // The settings the program would read, pointing at the private servers.
    static db::Settings settings() {
        db::Settings s;
        s.file = QStringLiteral("(test)");
        s.stock = stock_server();
        s.stock_mirror = mirror_server();
        s.production = production_server();
        return s;
    }

    // For initTestCase: false when the servers are missing (the caller skips); otherwise
    // installs the box hook and the stock administrator.
    bool start_suite() {
        if (!servers_available())
            return false;
        record_boxes();
        admin_ = std::make_unique<StockAdmin>();
        return true;
    }

    // For init: no boxes, empty stock tables, the stand-in accepting, with its own data and an
    // empty statement log.
    void reset_servers() {
        boxes_.clear();
        admin_->reset_stock();
        peer_reset();
    }

    // For cleanupTestCase: real boxes again.
    static void end_suite() { app::set_error_box_hook({}); }

    // (Re)installs the hook that records every box into boxes_.
    void record_boxes() {
        app::set_error_box_hook([this](const app::ErrorBox& b) { boxes_.push_back(b); });
    }

    QStringList box_texts() const {
        QStringList out;
        for (const app::ErrorBox& b : boxes_)
            out << b.text;
        return out;
    }

    std::vector<app::ErrorBox> boxes_;
    std::unique_ptr<StockAdmin> admin_;
};

} // namespace hcs::test
