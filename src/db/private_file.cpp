/*
 * Returns a small settings file whole, but only after the opened file itself has passed the
 * checks, and tells whether a path is occupied. On POSIX the checks of type, owner, mode and size
 * question one descriptor, so the bytes returned come from the file that was checked even if the
 * name is pointed elsewhere meanwhile. On Windows the open handle goes through
 * check_windows_access before the content is read. A refusal leaves as a SettingsError that names
 * the file.
 */
#include "private_file.h"

#include "db_error.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#ifdef _WIN32
#include "private_file_win.h"

#include <io.h>
#endif

namespace hcs::db {

namespace {

constexpr qint64 kMaxFileSize = 64 * 1024; // bytes; a settings file is a few hundred

[[noreturn]] void fail_file(const QString& file, const QString& what) {
    throw SettingsError(QStringLiteral("Settings file %1: %2").arg(file, what));
}

} // namespace

QByteArray read_private_file(const QString& file) {
#ifdef Q_OS_UNIX
    // O_NONBLOCK: a FIFO planted under the name must not hang the start.
    const int fd =
        ::open(QFile::encodeName(file).constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        throw SettingsError(QStringLiteral("Cannot read settings file %1: %2")
                                .arg(file, QString::fromLocal8Bit(std::strerror(errno))));
    // Closes the descriptor on each way out from here, the throws below included.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        fail_file(file, QStringLiteral("not a regular file"));
    if (st.st_uid != ::geteuid())
        fail_file(file, QStringLiteral("belongs to user id %1, not to user id %2 that runs the "
                                       "program; only the file's owner may run with it")
                            .arg(st.st_uid)
                            .arg(::geteuid()));
    // 077 covers the group and other bits: mode 0640 leaves 040 and is refused, 0600 leaves 0 and
    // passes.
    if ((st.st_mode & 077) != 0)
        throw SettingsError(
            QStringLiteral("Settings file %1 holds passwords but may be read or changed by other "
                           "users (mode %2); make it private with: chmod 600 %1")
                .arg(file)
                .arg(st.st_mode & 0777, 4, 8, QLatin1Char('0')));
    if (st.st_size > kMaxFileSize)
        fail_file(file, QStringLiteral("larger than %1 bytes").arg(kMaxFileSize));
    QByteArray text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A signal that arrives before any byte was read gives EINTR; that is no failure of the
        // file, so the read is tried again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            fail_file(file, QString::fromLocal8Bit(std::strerror(errno)));
        if (n == 0)
            break;
        text.append(buffer, n);
        // The file may grow after fstat gave its size, so the limit is tested again after each
        // chunk; the text goes over it by one buffer at most before the throw.
        if (text.size() > kMaxFileSize)
            fail_file(file, QStringLiteral("larger than %1 bytes").arg(kMaxFileSize));
    }
    return text;
#else
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly))
        throw SettingsError(
            QStringLiteral("Cannot read settings file %1: %2").arg(file, f.errorString()));
#ifdef _WIN32
    check_windows_access(file, reinterpret_cast<void*>(::_get_osfhandle(f.handle())));
#endif
    if (f.size() > kMaxFileSize)
        fail_file(file, QStringLiteral("larger than %1 bytes").arg(kMaxFileSize));
    return f.readAll();
#endif
}

bool path_exists(const QString& path) {
#ifdef Q_OS_UNIX
    struct stat st {};
    // Only ENOENT counts as absent: a parent folder that may not be searched gives EACCES, and the
    // path is then reported as existing.
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 || errno != ENOENT;
#else
    return QFileInfo::exists(path);
#endif
}

} // namespace hcs::db
