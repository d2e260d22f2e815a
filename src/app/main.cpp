#include "app/dry_run.h"
#include "app/exit_status.h"
#include "app/hardening.h"
#include "app/job_log.h"
#include "app/screen.h"
#include "app/start.h"
#include "app/usage.h"
#include "db/settings.h"
#include "sync/run_summary.h"

#include <QApplication>
#include <QCoreApplication>
#include <QStringList>
#include <cstdio>
#include <optional>

namespace {

using hcs::app::CommandLine;

// The summary line of a start that did not begin its run: nothing was read or written.
QString unstarted_line(const CommandLine& command, const QString& reason, const QString& message) {
    return hcs::sync::summary_line(hcs::sync::not_started(command.arguments, reason, message));
}

} // namespace

int main(int argc, char* argv[]) {
    hcs::app::harden_process();
    hcs::app::quiet_toolkit_messages();
    QStringList args;
    for (int i = 0; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    const CommandLine command = hcs::app::parse_command_line(args.mid(1));
    switch (command.action) {
    case CommandLine::Action::Refused: {
        // Before anything is read or connected; no display needed.
        const QString message = QStringLiteral("actualiza_hcs: ") + command.refusal;
        hcs::app::job_line(message);
        hcs::app::job_line(hcs::app::usage_line());
        hcs::sync::RunSummary refused;
        refused.lote = command.arguments.value(0);
        refused.tarea = command.arguments.value(1);
        refused.refused = QStringLiteral("option");
        refused.error = command.refusal;
        hcs::app::job_line(hcs::sync::summary_line(refused));
        return hcs::app::kExitStartFailed;
    }
    case CommandLine::Action::Help:
    case CommandLine::Action::Version: {
        // Asked about itself: no display and no settings needed.
        const QCoreApplication core(argc, argv);
        const QString answer = command.action == CommandLine::Action::Help
                                   ? hcs::app::usage_text(hcs::db::settings_candidates(
                                         QCoreApplication::applicationDirPath()))
                                   : hcs::app::version_text();
        std::fputs(answer.toLocal8Bit().constData(), stdout);
        return hcs::app::kExitCompleted;
    }
    case CommandLine::Action::DryRun: {
        // A dry run shows no window.
        const QCoreApplication core(argc, argv);
        return hcs::app::dry_run(command.arguments, command.fresh);
    }
    case CommandLine::Action::Run:
        break;
    }
    // Qt reads its own options (-platform, -display) from the command line, but not past the
    // "--" that ends the options: what follows is the run's.
    int qt_argc = static_cast<int>(command.before_options_end) + 1; // with the program name
    const QStringList qt_args = args.mid(0, qt_argc);
    // Without a screen the platform plugin would abort the program when the application
    // object is made.
    if (const auto problem = hcs::app::display_problem(qt_args)) {
        const QString message =
            QStringLiteral("actualiza_hcs: %1; nothing was read or written.").arg(*problem);
        hcs::app::job_line(message);
        hcs::app::job_line(unstarted_line(command, QStringLiteral("display"), message));
        return hcs::app::kExitStartFailed;
    }
    hcs::app::set_start_platform();
    std::optional<QApplication> app;
    {
        // A platform plugin that cannot be loaded ends the start here, with the summary line.
        const QString platform = hcs::app::requested_platform(qt_args);
        hcs::app::PlatformStartGuard guard(
            platform, unstarted_line(command, QStringLiteral("display"),
                                     QStringLiteral("the platform plugin could not be loaded")));
        app.emplace(qt_argc, argv);
        guard.require_screen();
    }
    return hcs::app::run(command);
}
