#include "start.h"

#include "db/settings.h"
#include "error_box.h"
#include "error_text.h"
#include "frm_main.h"
#include "job_log.h"
#include "screen.h"
#include "stop_signals.h"
#include "sync/run_summary.h"

#include <QApplication>
#include <QTimer>
#include <memory>

namespace hcs::app {

namespace {

// The creation as a function of its own: its address is the code address that the
// "Application Error" box names when the creation fails.
std::unique_ptr<TFrm_main> create_main_window(const db::Settings& settings,
                                              const CommandLine& command,
                                              QString* failed_connection) {
    return std::make_unique<TFrm_main>(settings, command.arguments, nullptr, failed_connection,
                                       command.fresh);
}

// The box of a start that failed, then the job's summary line: nothing was read or written.
void start_failed(const std::exception& e, const void* address, const QStringList& args,
                  const QString& reason) {
    show_application_error(e, address);
    job_line(sync::summary_line(sync::not_started(args, reason, error_message(e))));
}

template <typename F> const void* code_address(F* function) {
    return reinterpret_cast<const void*>(function);
}

// Shown normally; maximized or minimized when whoever started the program asked for that.
void show_main_window(QWidget& window) {
    switch (startup_show_state()) {
    case ShowState::Maximized:
        window.showMaximized();
        break;
    case ShowState::Minimized:
        window.setAttribute(Qt::WA_ShowWithoutActivating); // a minimized, inactive window
        window.showMinimized();
        break;
    case ShowState::Normal:
        window.show();
        break;
    }
}

} // namespace

int run(const CommandLine& command) {
    // The batch and stage that the start's summary line names.
    const QStringList& args = command.arguments;
    const bool unattended = running_unattended();
    set_boxes_to_stderr(unattended);
    const StopSignals stop_signals;
    // A stop signal while a box of the start is open (before the window exists, or while its
    // creation shows one) closes the box as its own button does; the run that follows, if any,
    // sees the request at its first record, or while it waits for the run lock, and ends as
    // stopped.
    QObject::connect(&stop_signals, &StopSignals::stopSignalled, qApp, [] {
        if (QWidget* box = QApplication::activeModalWidget())
            box->close();
    });

    db::Settings settings;
    try {
        settings = db::load_settings(QCoreApplication::applicationDirPath());
    } catch (const std::exception& e) {
        start_failed(e, code_address(&db::load_settings), args, QStringLiteral("settings"));
        return kExitStartFailed;
    }

    std::unique_ptr<TFrm_main> window;
    QString failed_connection;
    try {
        window = create_main_window(settings, command, &failed_connection);
    } catch (const std::exception& e) {
        start_failed(e, code_address(&create_main_window), args, failed_connection);
        return kExitStartFailed;
    }
    QObject::connect(&stop_signals, &StopSignals::stopSignalled, window.get(),
                     &TFrm_main::stop_signalled);
    // A signal that came before the window could hear it: the window closes as it would have.
    if (stop_request().requested())
        QMetaObject::invokeMethod(window.get(), &TFrm_main::stop_signalled, Qt::QueuedConnection);

    show_main_window(*window);
    // A window left open for the user closes at once where nobody can see it, as if closed.
    if (unattended && !window->tmr_cierra->isActive())
        QMetaObject::invokeMethod(window.get(), &QWidget::close, Qt::QueuedConnection);
    const int loop_status = QApplication::exec();
    const ExitStatus status = window->exit_status();
    if (loop_status == 0 && status == kExitCompleted)
        window->complete_journal();
    window.reset(); // closes the connections
    return loop_status != 0 ? loop_status : status;
}

} // namespace hcs::app
