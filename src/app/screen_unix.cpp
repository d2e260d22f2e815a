/*
 * Fixed answers: nothing is asked of the system or changed.
 */
#include "screen.h"

namespace hcs::app {

bool window_station_visible() {
    return true;
}

ShowState startup_show_state() {
    return ShowState::Normal;
}

void set_start_platform() {}

} // namespace hcs::app
