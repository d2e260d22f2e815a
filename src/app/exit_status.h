#pragma once

#include <utility>

namespace hcs::app {

// What the program's exit status tells the job that started it.
enum ExitStatus : int {
    // The automatic run completed (or skipped a daily batch); --help and --version.
    kExitCompleted = 0,
    // No screen, settings unusable or a stock server unreachable; nothing was done.
    kExitStartFailed = 1,
    // The automatic run ended with an error, was refused, or was not clean.
    kExitRunFailed = 2,
    // A stop signal ended the run between two records (result=stopped).
    kExitStopped = 3,
};

// Each status with the words the usage text gives it.
inline constexpr std::pair<int, const char*> kExitStatuses[] = {
    {kExitCompleted, "the run completed, or the batch is a daily batch; also --help, --version"},
    {kExitStartFailed, "nothing was done: no display, settings unusable, a stock server "
                       "unreachable"},
    {kExitRunFailed, "the run failed, was refused, or left records not updated or not logged"},
    {kExitStopped, "stopped by SIGTERM, SIGINT or SIGHUP between two records"},
};

} // namespace hcs::app
