#include "start.h"

#include "db/settings.h"
#include "error_box.h"
#include "frm_main.h"

#include <QApplication>
#include <memory>

#ifdef _WIN32
#define NOMINMAX
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#endif

namespace hcs::app {

namespace {

// The creation as a function of its own: its address is the code address that the
// "Application Error" box names when the creation fails.
std::unique_ptr<TFrm_main> create_main_window(const db::Settings& settings,
                                              const QStringList& args) {
    return std::make_unique<TFrm_main>(settings, args);
}

template <typename F> const void* code_address(F* function) {
    return reinterpret_cast<const void*>(function);
}

// Shown normally; maximized or minimized when whoever started the program asked for that.
void show_main_window(QWidget& window) {
#ifdef _WIN32
    STARTUPINFOW si{};
    si.cb = static_cast<DWORD>(sizeof si);
    GetStartupInfoW(&si);
    if (si.dwFlags & STARTF_USESHOWWINDOW) {
        switch (si.wShowWindow) {
        case SW_SHOWMAXIMIZED:
            window.showMaximized();
            return;
        case SW_SHOWMINIMIZED:
        case SW_SHOWMINNOACTIVE:
        case SW_MINIMIZE:
            window.showMinimized();
            return;
        default:
            break;
        }
    }
#endif
    window.show();
}

} // namespace

int run() {
    const QStringList args = QCoreApplication::arguments().mid(1);

    db::Settings settings;
    try {
        settings = db::load_settings(QCoreApplication::applicationDirPath());
    } catch (const std::exception& e) {
        show_application_error(e, code_address(&db::load_settings));
        return kExitStartFailed;
    }

    std::unique_ptr<TFrm_main> window;
    try {
        window = create_main_window(settings, args);
    } catch (const std::exception& e) {
        show_application_error(e, code_address(&create_main_window));
        return kExitStartFailed;
    }

    show_main_window(*window);
    const int loop_status = QApplication::exec();
    const ExitStatus status = window->exit_status();
    window.reset(); // closes the connections
    return loop_status != 0 ? loop_status : status;
}

} // namespace hcs::app
