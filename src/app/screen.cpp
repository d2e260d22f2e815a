#include "screen.h"

#include <QGuiApplication>
#include <QtGlobal>

#if defined(HCS_CHECK_X11)
#include <xcb/xcb.h>
#endif

namespace hcs::app {

namespace {

// The value of Qt's command-line option `name` (given as -name or --name, followed by its
// value) in `argv`, program name first: the last one given, as Qt takes it; the environment
// variable `variable` when none is.
QString qt_option(const QStringList& argv, const QString& name, const char* variable) {
    QString value = qEnvironmentVariable(variable);
    for (qsizetype i = 1; i + 1 < argv.size(); ++i)
        if (argv[i] == u'-' + name || argv[i] == QStringLiteral("--") + name)
            value = argv[i + 1];
    return value;
}

} // namespace

QString requested_platform(const QStringList& argv) {
    return qt_option(argv, QStringLiteral("platform"), "QT_QPA_PLATFORM")
        .section(u':', 0, 0)
        .trimmed();
}

std::optional<QString> display_problem(const QStringList& argv) {
    QString platform = requested_platform(argv);
#if defined(HCS_CHECK_X11)
    // Qt picks Wayland on its own in a Wayland session; that plugin reports for itself.
    if (platform.isEmpty() &&
        qEnvironmentVariable("XDG_SESSION_TYPE") == QStringLiteral("wayland") &&
        !qEnvironmentVariable("WAYLAND_DISPLAY").isEmpty())
        return std::nullopt;
    if (platform.isEmpty())
        platform = QStringLiteral("xcb");
    if (platform != QStringLiteral("xcb"))
        return std::nullopt;
    const QString display = qt_option(argv, QStringLiteral("display"), "DISPLAY");
    if (display.isEmpty())
        return QStringLiteral("no X display to show the window on: DISPLAY is not set");
    const QByteArray name = display.toLocal8Bit();
    xcb_connection_t* c = xcb_connect(name.constData(), nullptr);
    const int error = xcb_connection_has_error(c);
    xcb_disconnect(c);
    if (error != 0)
        return QStringLiteral("cannot connect to the X display %1 to show the window on")
            .arg(display);
    return std::nullopt;
#else
    Q_UNUSED(platform);
    return std::nullopt;
#endif
}

bool shows_nothing(const QString& platform) {
    return platform == QStringLiteral("offscreen") || platform == QStringLiteral("minimal");
}

bool running_unattended() {
    return shows_nothing(QGuiApplication::platformName());
}

ShowState requested_show_state(bool requested, unsigned show_window) {
    constexpr unsigned kShowMaximized = 3;   // SW_SHOWMAXIMIZED
    constexpr unsigned kShowMinNoActive = 7; // SW_SHOWMINNOACTIVE
    if (!requested)
        return ShowState::Normal;
    switch (show_window) {
    case kShowMaximized:
        return ShowState::Maximized;
    case kShowMinNoActive:
        return ShowState::Minimized;
    default:
        return ShowState::Normal;
    }
}

QString windows_platform(const QString& current, bool visible_station) {
    const QString named = current.section(u':', 0, 0).trimmed();
    if (!visible_station)
        return shows_nothing(named) ? current : QStringLiteral("offscreen");
    return named.isEmpty() ? QStringLiteral("windows:dpiawareness=0") : current;
}

} // namespace hcs::app
