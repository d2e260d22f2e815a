#pragma once

#include <QString>

// The ODBC drivers the production server is reached with: the one used when the settings name
// none, and what Microsoft's drivers take for the settings' `encryption`. FreeTDS's keywords
// are those of production.cpp; every other driver is taken as one of Microsoft's.

namespace hcs::db {

#ifdef _WIN32
// The driver every Windows has (sqlsrv32.dll); ODBC Driver 17 or 18 when installed is better.
inline constexpr const char kDefaultProductionDriver[] = "SQL Server";
inline constexpr const char kProductionDriverHelp[] =
    "ODBC driver registered in Windows: SQL Server (built in), ODBC Driver 17 for SQL Server or "
    "ODBC Driver 18 for SQL Server";
#else
inline constexpr const char kDefaultProductionDriver[] = "FreeTDS";
inline constexpr const char kProductionDriverHelp[] =
    "ODBC driver registered in the system's odbcinst.ini, or the path of a driver owned by root";
#endif

// One of Microsoft's drivers: its registered name and the keywords that follow
// `SERVER={host,port};UID=...;PWD=...;DATABASE=...;WSID=...;APP=...` for each `encryption`, in
// the order of Encryption (off, request, require, require-unverified). Encrypt=no still
// encrypts the login whenever the server can, so off and request both map to it (these
// drivers have no way to send the login in clear); Encrypt=yes encrypts everything, and
// TrustServerCertificate=no makes the driver check the certificate against the system's store
// and the name in SERVER (=yes takes any certificate).
struct MicrosoftDriver {
    const char* name;
    const char* encryption[4];
};

inline constexpr MicrosoftDriver kMicrosoftDrivers[] = {
    {"SQL Server",
     {";Encrypt=no", ";Encrypt=no", ";Encrypt=yes;TrustServerCertificate=no",
      ";Encrypt=yes;TrustServerCertificate=yes"}},
    {"ODBC Driver 17 for SQL Server",
     {";Encrypt=no", ";Encrypt=no", ";Encrypt=yes;TrustServerCertificate=no",
      ";Encrypt=yes;TrustServerCertificate=yes"}},
    {"ODBC Driver 18 for SQL Server",
     {";Encrypt=no", ";Encrypt=no", ";Encrypt=yes;TrustServerCertificate=no",
      ";Encrypt=yes;TrustServerCertificate=yes"}},
};

// The row of kMicrosoftDrivers for `driver` (its registered name, compared without regard to
// case); the newest driver's row for a name the table does not hold.
const MicrosoftDriver& microsoft_driver(const QString& driver);

} // namespace hcs::db
