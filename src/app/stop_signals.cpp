#include "stop_signals.h"

// What both platforms share; the handlers are in stop_signals_unix.cpp and stop_signals_win.cpp.

namespace hcs::app {

sync::StopRequest& stop_request() {
    static sync::StopRequest request;
    return request;
}

} // namespace hcs::app
