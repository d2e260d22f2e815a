#pragma once

namespace hcs::app {

// What the program's exit status tells the job that started it.
enum ExitStatus : int {
    // The automatic run completed (or skipped a daily batch).
    kExitCompleted = 0,
    // No screen, settings unusable or a stock server unreachable; nothing was done.
    kExitStartFailed = 1,
    // The automatic run ended with an error or was not clean.
    kExitRunFailed = 2,
};

} // namespace hcs::app
