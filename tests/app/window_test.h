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
#include <QStringList>
#include <memory>
#include <vector>

namespace hcs::test {

class WindowTest : public QObject {
protected:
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
