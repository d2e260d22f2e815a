/*
 * Reads the window station, the start-up information and the environment, and leaves the choice
 * made from them to requested_show_state() and windows_platform().
 */
#include "db/win32.h"
#include "screen.h"

namespace hcs::app {

bool window_station_visible() {
    USEROBJECTFLAGS flags{};
    DWORD size = 0;
    HWINSTA station = ::GetProcessWindowStation();
    if (station == nullptr ||
        !::GetUserObjectInformationW(station, UOI_FLAGS, &flags, sizeof flags, &size))
        return true; // unknown: as before, the window's own platform
    return (flags.dwFlags & WSF_VISIBLE) != 0;
}

ShowState startup_show_state() {
    STARTUPINFOW si{};
    si.cb = static_cast<DWORD>(sizeof si);
    ::GetStartupInfoW(&si);
    return requested_show_state((si.dwFlags & STARTF_USESHOWWINDOW) != 0, si.wShowWindow);
}

void set_start_platform() {
    // The old value is read before qputenv() replaces it, so windows_platform() still sees the one
    // from before.
    qputenv("QT_QPA_PLATFORM",
            windows_platform(qEnvironmentVariable("QT_QPA_PLATFORM"), window_station_visible())
                .toLocal8Bit());
}

} // namespace hcs::app
