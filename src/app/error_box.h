#pragma once

#include <QString>
#include <exception>
#include <functional>

class QWidget;

// The one way the program shows an error. Every box goes through here, so that a test can
// stand in for the person in front of the screen (set_error_box_hook).

namespace hcs::app {

enum class BoxKind {
    ApplicationError, // the start failed; the program ends after it
    Standard,         // an error that escaped a run or a handler; the program goes on
};

// One box as it would be shown: a stop icon and a single OK button, modal.
struct ErrorBox {
    BoxKind kind;
    QString title;
    QString text;
    QWidget* owner; // nullptr: no owner window
};

// Receives each box in place of showing it; returning is pressing OK.
using ErrorBoxHook = std::function<void(const ErrorBox&)>;

// Installs `hook` for the boxes to come; an empty hook shows real boxes again. For tests.
void set_error_box_hook(ErrorBoxHook hook);

// With `on`, and no hook installed, each box is written to stderr as its title and its text
// and counts as answered with OK: for a platform where nobody could see it (the start sets
// this from running_unattended()).
void set_boxes_to_stderr(bool on);

// The "Application Error" box for the error `e` that made the start fail at code address
// `address`. No owner window; returns when it is dismissed.
void show_application_error(const std::exception& e, const void* address);

// The standard error box for `message`: titled with the program's name, the message under the
// full-stop rule. `owner` may be nullptr (no window shown yet). Returns when it is dismissed.
void show_standard_error(const QString& message, QWidget* owner = nullptr);

// The program file's name, without folders ("actualiza_hcs", "actualiza_hcs.exe").
QString program_file_name();

} // namespace hcs::app
