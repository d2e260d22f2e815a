#include "app/dry_run.h"
#include "app/exit_status.h"
#include "app/hardening.h"
#include "app/job_log.h"
#include "app/screen.h"
#include "app/start.h"
#include "app/usage.h"
#include "db/settings.h"
#include "sync/automatic_run.h"

#include <QApplication>
#include <QCoreApplication>
#include <QStringList>
#include <cstdio>

int main(int argc, char* argv[]) {
    hcs::app::harden_process();
    hcs::app::quiet_toolkit_messages();
    QStringList args;
    for (int i = 0; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    // Asked about itself: no display and no settings needed.
    if (hcs::app::asks_about_itself(args.value(1))) {
        const QCoreApplication core(argc, argv);
        if (const auto answer = hcs::app::option_answer(
                args.mid(1),
                hcs::db::settings_candidates(QCoreApplication::applicationDirPath()))) {
            std::fputs(answer->toLocal8Bit().constData(), stdout);
            return hcs::app::kExitCompleted;
        }
    }
    // A dry run shows no window.
    if (args.value(1) == QStringLiteral("--dry-run")) {
        const QCoreApplication core(argc, argv);
        return hcs::app::dry_run(args.mid(2));
    }
    // Without a screen the platform plugin would abort the program when the application
    // object is made.
    if (const auto problem = hcs::app::display_problem(args)) {
        const QString message =
            QStringLiteral("actualiza_hcs: %1; nothing was read or written.").arg(*problem);
        hcs::app::job_line(message);
        hcs::app::job_line(hcs::sync::summary_line(hcs::sync::not_started(
            hcs::app::run_arguments(args.mid(1)), QStringLiteral("display"), message)));
        return hcs::app::kExitStartFailed;
    }
#ifdef _WIN32
    qputenv("QT_QPA_PLATFORM", hcs::app::windows_platform(qEnvironmentVariable("QT_QPA_PLATFORM"),
                                                          hcs::app::window_station_visible())
                                   .toLocal8Bit());
#endif
    QApplication app(argc, argv);
    return hcs::app::run();
}
