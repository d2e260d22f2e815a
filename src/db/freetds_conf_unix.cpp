/*
 * Finds the account's home folder in the password database and prepares the TDSDUMP file. The file
 * must be prepared before FreeTDS opens it, or FreeTDS creates it with its own permissions.
 */
#include "db_error.h"
#include "freetds_conf.h"

#include <QFile>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace hcs::db {

QString freetds_home() {
    // The account's, whatever $HOME says.
    if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr)
        return QFile::decodeName(pw->pw_dir);
    // Empty makes freetds_conf_files() leave out the home folder's entry.
    return {};
}

void make_dump_file_private() {
    const QByteArray path = qgetenv("TDSDUMP");
    // FreeTDS's own names for its standard streams.
    if (path.isEmpty() || path == "stdout" || path == "stderr")
        return;
    // The mode applies only to a file created here. Without O_TRUNC an existing dump keeps its
    // contents.
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        throw SettingsError(
            QStringLiteral("TDSDUMP %1: %2")
                .arg(QFile::decodeName(path), QString::fromLocal8Bit(std::strerror(errno))));
    struct stat st {};
    // Checked and changed through the descriptor, so both concern the file just opened; an
    // existing 0644 file becomes 0600.
    const bool own = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
                     ::fchmod(fd, 0600) == 0;
    ::close(fd);
    if (!own)
        throw SettingsError(QStringLiteral("TDSDUMP %1 must be a file of the running user; it "
                                           "would receive every statement and record number")
                                .arg(QFile::decodeName(path)));
}

} // namespace hcs::db
