#pragma once

#include <QString>

// The Windows part of read_private_file (private_file.h): the file's owner and access list,
// and those of its folder, in place of the owner and mode of POSIX.

namespace hcs::db {

// Throws SettingsError, naming `file` and the accounts, when the open file `handle`:
// - belongs to an account other than the running user, SYSTEM and the Administrators group;
// - lets any other account (a group the user is in counts as other users) read it, write or
//   append to it, change its access list or its owner, or delete it ("Everyone" for a file
//   without an access list);
// - lies in a folder that lets another account add files to it, delete or replace the files
//   in it, change its access list or owner, or delete it (whoever may do that can put a file
//   of their own in its place: the program's folder of a zip unpacked under C:\, for one).
// Allow entries alone are weighed (a deny entry does not make an allow entry safe); entries
// that only pass down to files made later are not. `file` is shown with backslashes.
void check_windows_access(const QString& file, void* handle);

} // namespace hcs::db
