#include "db/win32.h"
#include "stop_signals.h"

#include <atomic>

// Ctrl+C, Ctrl+Break and closing the console, from the console's own thread.

namespace hcs::app {

namespace {

std::atomic<StopSignals*> installed{nullptr};

// Runs on a thread of its own that the system starts for the console's event.
BOOL WINAPI on_console_event(DWORD event) {
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
        break;
    default:
        return FALSE; // log-off and shut-down: the system's default
    }
    if (stop_request().requested())
        return FALSE; // the second one: the default, which ends the program now
    stop_request().request();
    if (StopSignals* target = installed.load())
        QMetaObject::invokeMethod(target, &StopSignals::stopSignalled, Qt::QueuedConnection);
    return TRUE;
}

} // namespace

StopSignals::StopSignals(QObject* parent) : QObject(parent) {
    installed.store(this);
    ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

StopSignals::~StopSignals() {
    ::SetConsoleCtrlHandler(on_console_event, FALSE);
    installed.store(nullptr);
}

} // namespace hcs::app
