#pragma once

// The process's own protection of the passwords it holds in memory.

namespace hcs::app {

// Called first thing in main(): no core file is written (RLIMIT_CORE 0, on POSIX), and on
// Linux the process is not dumpable (PR_SET_DUMPABLE 0), so that another process of the same
// user can neither attach to it nor read its memory through /proc, and no core handler gets
// its memory either. On Windows (hardening_win.cpp), where those do not exist: libraries
// loaded by name come only from the system's folder and the program's own
// (SetDefaultDllDirectories), and OpenSSL is initialised without reading a configuration file,
// so that no file in a folder another user may create is read or loaded. Failures are
// ignored: the program runs as before, which is no worse than without the call.
void harden_process() noexcept;

} // namespace hcs::app
