#include "db/win32.h"
#include "hardening.h"

#include <openssl/crypto.h>

namespace hcs::app {

void harden_process() noexcept {
    // A library loaded later by name (a Qt plugin's dependency, a TLS or ODBC helper) comes
    // from the system's folder or the program's own, never from the current folder or PATH.
    ::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32 | LOAD_LIBRARY_SEARCH_APPLICATION_DIR);
    // OpenSSL initialised once, here, without its configuration file: a later request of
    // Connector/C to load it finds OpenSSL initialised and loads nothing, so no openssl.cnf
    // (and no engine or provider module it names) is read from any folder.
    ::OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
}

} // namespace hcs::app
