/*
 * Gives up core files and, on Linux, the dumpable flag, with results ignored.
 */
#include "hardening.h"

#include <sys/resource.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

namespace hcs::app {

void harden_process() noexcept {
    // Soft and hard limit both, so an unprivileged process cannot raise it again.
    const rlimit none{0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
#ifdef __linux__
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#endif
}

} // namespace hcs::app
