#pragma once

#include <utility>

namespace hcs::app {

// What the program's exit status tells the job that started it.
enum ExitStatus : int {
    // The automatic run completed (or skipped a daily batch); --help and --version.
    kExitCompleted = 0,
    // Nothing was done: the command line, the screen, the settings, a stock server or the run
    // journal stopped the start.
    kExitStartFailed = 1,
    // The automatic run ended with an error, was refused, or was not clean.
    kExitRunFailed = 2,
    // A stop signal ended the run between two records (result=stopped).
    kExitStopped = 3,
};

// Each status with the words the usage text, the README and the manual page give it: every
// case that ends with it.
inline constexpr std::pair<int, const char*> kExitStatuses[] = {
    {kExitCompleted, "the run completed, or the batch is a daily batch (left alone), or the "
                     "copy it waited for has just completed it (already_done); also --help, "
                     "--version"},
    {kExitStartFailed, "nothing was done: an unknown option, no display or a platform plugin "
                       "that cannot load, settings unusable, a stock server (main or mirror) "
                       "unreachable, or the run journal could not be written or used"},
    {kExitRunFailed, "the run ended with an error (its journal lost or not writable part-way "
                     "included), was refused (batch, stage), could not start (production server, "
                     "the run lock), or left records not updated or not logged"},
    {kExitStopped, "stopped by SIGTERM, SIGINT or SIGHUP between two records"},
};

} // namespace hcs::app
