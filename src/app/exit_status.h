#pragma once

namespace hcs::app {

// What the program's exit status tells the job that started it.
enum ExitStatus : int {
    kExitCompleted = 0, // the automatic run completed (or skipped a daily batch)
    kExitStartFailed =
        1,              // no screen, settings unusable or a stock server unreachable; nothing done
    kExitRunFailed = 2, // the automatic run ended with an error or was not clean
};

} // namespace hcs::app
