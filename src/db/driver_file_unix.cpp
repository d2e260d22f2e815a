/*
 * Turns the driver setting into the path of a library file and throws SettingsError, through
 * refuse(), at the first step that fails. A name without a slash goes through registered_library()
 * and, when that yields a bare file name, in_system_folders(); both routes then meet in realpath()
 * and check_path(). The steps before check_path() only find a candidate, so the ownership rules
 * for the library and its folders rest on check_path() alone.
 */
#include "db_error.h"
#include "driver_file.h"

#include <QFile>
#include <QStringList>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace hcs::db {

namespace {

[[noreturn]] void refuse(const QString& driver, const QString& what) {
    throw SettingsError(QStringLiteral("[production] driver %1: %2").arg(driver, what));
}

QString os_error() {
    // Must be called before another library call can change errno.
    return QString::fromLocal8Bit(std::strerror(errno));
}

// Owns one descriptor and closes it when its scope ends, also when refuse() throws. -1 stands for
// an open that failed; copying is barred because two owners would close the same number twice.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0)
            ::close(fd);
    }
};

// Whether the opened `fd` is root's and writable by root alone.
bool roots_alone(int fd, bool directory) {
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return false;
    if (directory ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))
        return false;
    // Mode 0755 passes (0755 & 0022 is 0), 0775 does not (0020 is left).
    return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The `Driver` of section `name` in the system's odbcinst.ini, "" when there is none.
QString registered_library(const QString& driver) {
    const int raw = ::open(kSystemOdbcinst, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (raw < 0)
        refuse(driver, QStringLiteral("cannot read %1: %2")
                           .arg(QLatin1StringView(kSystemOdbcinst), os_error()));
    const Fd fd(raw);
    if (!roots_alone(fd.fd, false))
        refuse(driver, QStringLiteral("%1 must be owned by root and writable by root alone")
                           .arg(QLatin1StringView(kSystemOdbcinst)));
    QFile f;
    // QFile does not take over a descriptor opened this way, so closing is left to fd, which
    // outlives f.
    if (!f.open(fd.fd, QIODevice::ReadOnly))
        refuse(driver, f.errorString());
    QString section;
    QString library;
    for (const QByteArray& raw_line : f.readAll().split('\n')) {
        const QString line = QString::fromUtf8(raw_line).trimmed();
        if (line.startsWith(u'[') && line.endsWith(u']')) {
            section = line.mid(1, line.size() - 2).trimmed();
            continue;
        }
        // Only the first '=' splits the line, and the whole key is compared, so "Driver64" is not
        // taken. A later match replaces an earlier one.
        const qsizetype eq = line.indexOf(u'=');
        if (section.compare(driver, Qt::CaseInsensitive) == 0 && eq > 0 &&
            line.left(eq).trimmed().compare(QStringLiteral("Driver"), Qt::CaseInsensitive) == 0)
            library = line.mid(eq + 1).trimmed();
    }
    return library;
}

// A bare library name, in the system's library folders (not the run's LD_LIBRARY_PATH).
QString in_system_folders(const QString& driver, const QString& name) {
    QStringList folders;
#ifdef HCS_LIBRARY_ARCH
    folders << QStringLiteral("/usr/lib/" HCS_LIBRARY_ARCH "/odbc")
            << QStringLiteral("/usr/lib/" HCS_LIBRARY_ARCH);
#endif
    folders << QStringLiteral("/usr/lib/odbc") << QStringLiteral("/usr/lib")
            << QStringLiteral("/usr/local/lib");
    for (const QString& folder : folders) {
        const QString path = folder + u'/' + name;
        // Only existence is tested here; the first folder that has the name wins, even if
        // check_path() then refuses the file.
        if (::access(QFile::encodeName(path).constData(), F_OK) == 0)
            return path;
    }
    refuse(
        driver,
        QStringLiteral("%1 is found in none of %2").arg(name, folders.join(QStringLiteral(", "))));
}

// Walks `path` (absolute, without links) from "/", each folder opened from its parent without
// following a link, and checks each opened folder and the file.
void check_path(const QString& driver, const QString& path) {
    const QStringList parts = path.split(u'/', Qt::SkipEmptyParts);
    auto dir = std::make_unique<Fd>(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir->fd < 0 || !roots_alone(dir->fd, true))
        refuse(driver, QStringLiteral("/ is not root's alone"));
    QString walked;
    for (qsizetype i = 0; i < parts.size(); ++i) {
        const bool last = i + 1 == parts.size();
        walked += u'/' + parts[i];
        const QByteArray name = QFile::encodeName(parts[i]);
        // The path had no links when realpath() returned it; one put in since makes openat() fail
        // instead of being followed. For /usr/lib/x.so, usr and lib are opened as folders and x.so
        // as a file.
        const int flags = O_CLOEXEC | O_NOFOLLOW | (last ? O_RDONLY : O_RDONLY | O_DIRECTORY);
        auto next = std::make_unique<Fd>(::openat(dir->fd, name.constData(), flags));
        if (next->fd < 0)
            refuse(driver, QStringLiteral("%1: %2").arg(walked, os_error()));
        if (!roots_alone(next->fd, !last))
            refuse(driver,
                   QStringLiteral("%1 must be %2 owned by root and writable by root alone "
                                  "(a driver is loaded into the program)")
                       .arg(walked, last ? QStringLiteral("a file") : QStringLiteral("a folder")));
        // The parent is closed only now, after the child was opened from it and checked.
        dir = std::move(next);
    }
}

} // namespace

QString driver_library(const QString& driver) {
    QString library = driver;
    if (!driver.contains(u'/')) {
        library = registered_library(driver);
        if (library.isEmpty())
            refuse(driver, QStringLiteral("no driver of that name in %1")
                               .arg(QLatin1StringView(kSystemOdbcinst)));
        if (!library.contains(u'/'))
            library = in_system_folders(driver, library);
    }
    char resolved[PATH_MAX];
    if (::realpath(QFile::encodeName(library).constData(), resolved) == nullptr)
        refuse(driver, QStringLiteral("%1: %2").arg(library, os_error()));
    // check_path() needs this link-free form, and the caller gets the path that was checked, not
    // the one written in the setting.
    const QString path = QFile::decodeName(resolved);
    check_path(driver, path);
    return path;
}

} // namespace hcs::db
