#pragma once

#include <QString>

namespace hcs::db {

// The library file of the ODBC driver that `[production] driver` names, for the connection
// string to load by path, so that the driver manager looks up no name of its own (it would
// also read the user's ~/.odbcinst.ini, whatever the system's file says).
//
// POSIX: a `driver` with a '/' is a path; otherwise it is the name of a section of the
// system's odbcinst.ini (/etc/odbcinst.ini, never the user's file nor one the environment
// names), whose `Driver` gives the library; a bare library name there is found in the system's
// library folders. The path is resolved (symbolic links followed) and then walked again from
// "/", one opened folder at a time without following any link: every folder and the file must
// be owned by root and writable by no one else, checked on the opened descriptors, so that
// nobody but root can have put the file there or swap it before it is loaded. Throws
// SettingsError naming the driver and what failed.
//
// Windows: returns "" (the system's ODBC loads a registered driver from its own registry
// under the system's protection).
QString driver_library(const QString& driver);

// Where the system's odbcinst.ini is read from.
inline constexpr const char* kSystemOdbcinst = "/etc/odbcinst.ini";

} // namespace hcs::db
