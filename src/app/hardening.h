#pragma once

// The process's own protection of the passwords it holds in memory.

namespace hcs::app {

// Called first thing in main(): no core file is written (RLIMIT_CORE 0, on POSIX), and on
// Linux the process is not dumpable (PR_SET_DUMPABLE 0), so that another process of the same
// user can neither attach to it nor read its memory through /proc, and no core handler gets
// its memory either. Does nothing on Windows. Failures are ignored: the program runs as
// before, which is no worse than without the call.
void harden_process() noexcept;

} // namespace hcs::app
