#pragma once

#include <QString>
#include <optional>

namespace hcs::db {

// What a server's first answer says of TLS, read before any client library connects, so that a
// server (or a man in the middle) that offers none is refused before the login is sent.
// Platform code: tls_probe_unix.cpp; the Windows build (tls_probe_win.cpp) reads nothing and
// leaves the checks to the client libraries and the after-login check.
struct TlsProbe {
    std::optional<bool> offers_tls; // nullopt: not reached, or an answer of another kind
    QString error;                  // why it was not reached, in the system's words
};

// The MariaDB/MySQL server at `host`:`port`: the CLIENT_SSL flag of its greeting. Sends nothing;
// the connection is closed as soon as the greeting has been read (the server counts it as an
// aborted connection). A greeting that is an error packet (too many connections, host blocked)
// gives nullopt, for the client library to report.
TlsProbe greeting_offers_tls(const QString& host, int port, int timeout_seconds);

// The SQL Server at `host`:`port`: its ENCRYPTION answer to a PRELOGIN packet that carries no
// credential.
TlsProbe prelogin_offers_tls(const QString& host, int port, int timeout_seconds);

} // namespace hcs::db
