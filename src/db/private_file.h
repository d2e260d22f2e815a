#pragma once

#include <QByteArray>
#include <QString>

namespace hcs::db {

// The whole of a file that holds passwords, read from one open descriptor after checking that
// very file: on POSIX a regular file (a FIFO planted under the name does not hang the start),
// owned by the user that runs the program and open to nobody else, of at most 64 KiB; on
// Windows the file's owner and access list and its folder's (private_file_win.h). Throws
// SettingsError naming the file and the fault.
QByteArray read_private_file(const QString& file);

// Whether something (even an unreadable one) is at `path`.
bool path_exists(const QString& path);

} // namespace hcs::db
