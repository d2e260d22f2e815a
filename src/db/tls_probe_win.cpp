#include "tls_probe.h"

namespace hcs::db {

// The Windows build leaves the checks to the client libraries and the after-login check.
TlsProbe greeting_offers_tls(const QString&, int, int) {
    return {};
}

TlsProbe prelogin_offers_tls(const QString&, int, int) {
    return {};
}

} // namespace hcs::db
