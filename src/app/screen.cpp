#include "screen.h"

#include "exit_status.h"
#include "job_log.h"

#include <QGuiApplication>
#include <QtGlobal>
#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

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

// The state of the one PlatformStartGuard.
struct KeptMessage {
    QtMsgType type;
    QByteArray file, function, category;
    int line;
    QString text;
};
struct GuardState {
    std::recursive_mutex mutex; // the toolkit may report from a thread of its own
    QtMessageHandler previous = nullptr;
    QString platform;
    QString summary_line;
    std::vector<KeptMessage> kept;
};
GuardState& guard_state() {
    static GuardState s;
    return s;
}

// The toolkit's message as its own handler formats it, line by line, with any control
// character escaped as in the program's own lines (it may quote the environment).
void write_message(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    for (const QString& line : qFormatLogMessage(type, context, text).split(u'\n'))
        job_line(line);
}

// Writes the messages kept so far, the program's line (`what` happened to the platform) and the
// summary line, and ends the program.
[[noreturn]] void end_start(const QString& what) {
    GuardState& s = guard_state();
    const std::lock_guard lock(s.mutex);
    for (const KeptMessage& m : s.kept)
        write_message(m.type,
                      QMessageLogContext(m.file.constData(), m.line, m.function.constData(),
                                         m.category.constData()),
                      m.text);
    job_line(
        QStringLiteral("actualiza_hcs: the Qt platform plugin %1 %2 (QT_QPA_PLATFORM or "
                       "-platform names it; a job without a screen uses offscreen); "
                       "nothing was read or written.")
            .arg(s.platform.isEmpty() ? QStringLiteral("(the default)") : u'"' + s.platform + u'"',
                 what));
    job_line(s.summary_line);
    std::_Exit(kExitStartFailed);
}

void guard_handler(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    GuardState& s = guard_state();
    const std::lock_guard lock(s.mutex);
    s.kept.push_back({type, QByteArray(context.file), QByteArray(context.function),
                      QByteArray(context.category), context.line, text});
    if (type == QtFatalMsg)
        end_start(QStringLiteral("could not be loaded"));
}

} // namespace

PlatformStartGuard::PlatformStartGuard(const QString& platform, const QString& summary_line) {
    GuardState& s = guard_state();
    s.platform = platform;
    s.summary_line = summary_line;
    s.kept.clear();
    s.previous = qInstallMessageHandler(guard_handler);
}

void PlatformStartGuard::require_screen() {
    if (QGuiApplication::primaryScreen() == nullptr)
        end_start(QStringLiteral("found no screen to show the window on"));
}

PlatformStartGuard::~PlatformStartGuard() {
    GuardState& s = guard_state();
    qInstallMessageHandler(s.previous);
    std::vector<KeptMessage> kept;
    {
        const std::lock_guard lock(s.mutex);
        kept = std::exchange(s.kept, {});
    }
    for (const KeptMessage& m : kept)
        qt_message_output(m.type,
                          QMessageLogContext(m.file.constData(), m.line, m.function.constData(),
                                             m.category.constData()),
                          m.text);
}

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
