#include "app/exit_status.h"
#include "app/screen.h"
#include "app/start.h"

#include <QApplication>
#include <QStringList>
#include <cstdio>

int main(int argc, char* argv[]) {
    QStringList args;
    for (int i = 0; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    // Without a screen the platform plugin would abort the program when the application
    // object is made.
    if (const auto problem = hcs::app::display_problem(args)) {
        std::fprintf(stderr, "actualiza_hcs: %s; nothing was read or written.\n",
                     problem->toLocal8Bit().constData());
        return hcs::app::kExitStartFailed;
    }
#ifdef _WIN32
    qputenv("QT_QPA_PLATFORM",
            hcs::app::windows_platform(qEnvironmentVariable("QT_QPA_PLATFORM")).toLocal8Bit());
#endif
    QApplication app(argc, argv);
    return hcs::app::run();
}
