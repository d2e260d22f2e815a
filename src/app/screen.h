#pragma once

#include <QString>
#include <QStringList>
#include <optional>

// Whether the program has a screen to show its window and boxes on. A job started without a
// display must end with a message and a known exit status, not be aborted by the platform
// plugin; one started on a platform that shows nothing (offscreen, minimal) must not wait for
// a person who cannot see its boxes.

namespace hcs::app {

// The platform plugin that the application object will load, from the command line's
// `-platform` (in `argv`, program name first) or QT_QPA_PLATFORM, as Qt takes it: the name
// before the first ':'. "" when neither names one (the build's default platform).
QString requested_platform(const QStringList& argv);

// Before the application object is made: the reason the program cannot show anything
// (e.g. "no X display: DISPLAY is not set"), or std::nullopt when it can. Only the X11
// platform is checked, by connecting to its server as the plugin would; any other platform is
// taken as usable.
std::optional<QString> display_problem(const QStringList& argv);

// While it lives, around the making of the application object: Qt reports a platform plugin
// that cannot be loaded (misspelt, not installed, or unable to reach its display) as a fatal
// message and would then abort the program. Instead the program writes the toolkit's messages
// of the attempt (also those it otherwise leaves out), Qt's fatal message, its own line naming
// the platform (`platform`, "" for the build's default), and `summary_line`, each on stderr,
// and ends at once with kExitStartFailed: nothing has been read or written yet. The messages of
// a start that succeeds are handed on, when it ends, to the handler that was installed before.
// One at a time.
class PlatformStartGuard {
public:
    PlatformStartGuard(const QString& platform, const QString& summary_line);
    // Once the application object exists: a plugin that loaded but found no screen (a frame
    // buffer that cannot be opened), on which Qt would abort at the first window, ends the
    // start the same way.
    void require_screen();
    ~PlatformStartGuard();
    PlatformStartGuard(const PlatformStartGuard&) = delete;
    PlatformStartGuard& operator=(const PlatformStartGuard&) = delete;
};

// Whether `platform` shows nothing to anyone: "offscreen" and "minimal".
bool shows_nothing(const QString& platform);

// shows_nothing() for the running application's platform.
bool running_unattended();

// How the main window is first shown, from the request of whoever started the program.
enum class ShowState { Normal, Maximized, Minimized };

// Windows' show request in the start-up information (`requested`: STARTF_USESHOWWINDOW is
// among its flags; `show_window`: its wShowWindow): maximized for a maximized window
// (SW_SHOWMAXIMIZED, 3), minimized for a minimized, inactive window (SW_SHOWMINNOACTIVE, 7),
// normal for every other request and when there is none.
ShowState requested_show_state(bool requested, unsigned show_window);

// The QT_QPA_PLATFORM for Windows, given the one in the environment (`current`) and whether
// the process's window station is visible (`visible_station`; see window_station_visible):
// - where nobody can see the screen (a service's session, a task that runs whether the user
//   is logged on or not) "offscreen", unless `current` names a platform that shows nothing
//   already: no box waits for an answer, its text goes to stderr, as with QT_QPA_PLATFORM=
//   offscreen;
// - otherwise the program does not declare itself aware of screen density (it is laid out for
//   96 dots per inch and the system scales it), so Qt must not declare it either:
//   "windows:dpiawareness=0" when `current` names no platform, `current` unchanged otherwise.
QString windows_platform(const QString& current, bool visible_station = true);

// Platform code (screen_win.cpp, screen_unix.cpp):
// - window_station_visible(): whether the process's window station is the one shown on a
//   screen (WSF_VISIBLE of GetUserObjectInformation's UOI_FLAGS); true when it cannot be told,
//   and on other systems;
// - startup_show_state(): the state whoever started the process asked its first window to show
//   in (GetStartupInfoW's STARTF_USESHOWWINDOW and wShowWindow, through requested_show_state);
//   Normal on other systems;
// - set_start_platform(): before the application object is made, on Windows QT_QPA_PLATFORM
//   becomes windows_platform() of the one in the environment and window_station_visible();
//   elsewhere it is left as it is.
bool window_station_visible();
ShowState startup_show_state();
void set_start_platform();

} // namespace hcs::app
