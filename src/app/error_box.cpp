#include "error_box.h"

#include "error_text.h"
#include "sync/run_summary.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QMessageBox>
#include <cstdio>

namespace hcs::app {

namespace {

ErrorBoxHook& hook() {
    static ErrorBoxHook h;
    return h;
}

bool& to_stderr() {
    static bool on = false;
    return on;
}

void show(const ErrorBox& box) {
    if (hook()) {
        hook()(box);
        return;
    }
    if (to_stderr()) {
        // Nobody could see it or press OK: it goes to the job's log and counts as answered.
        // Each line of the box on a line of its own, its control characters escaped as in the
        // summary line: a server's message or an argument cannot reach the terminal as such.
        QStringList lines = box.text.split(u'\n');
        for (QString& line : lines)
            line = sync::printable(line);
        std::fprintf(stderr, "%s: %s\n", sync::printable(box.title).toLocal8Bit().constData(),
                     lines.join(QStringLiteral("\n    ")).toLocal8Bit().constData());
        std::fflush(stderr);
        return;
    }
    // On the screen as on stderr: a control or a bidirectional override in a server's message
    // or an argument shows as its escape, line by line.
    QStringList lines = box.text.split(u'\n');
    for (QString& line : lines)
        line = sync::printable(line);
    QMessageBox mb(QMessageBox::Critical, sync::printable(box.title), lines.join(u'\n'),
                   QMessageBox::Ok, box.owner);
    mb.setWindowModality(Qt::ApplicationModal);
    mb.exec();
}

} // namespace

void set_error_box_hook(ErrorBoxHook h) {
    hook() = std::move(h);
}

void set_boxes_to_stderr(bool on) {
    to_stderr() = on;
}

QString program_file_name() {
    if (QCoreApplication::instance() == nullptr)
        return QStringLiteral("actualiza_hcs");
    return QFileInfo(QCoreApplication::applicationFilePath()).fileName();
}

void show_application_error(const std::exception& e, const void* address) {
    show(
        {BoxKind::ApplicationError, QStringLiteral("Application Error"),
         application_error_text(error_type_name(e), program_file_name(), address, error_message(e)),
         nullptr});
}

void show_standard_error(const QString& message, QWidget* owner) {
    show({BoxKind::Standard, program_title(program_file_name()), with_full_stop(message), owner});
}

} // namespace hcs::app
