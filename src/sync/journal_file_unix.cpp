/*
 * Keeps the journals through one descriptor of their folder, which JournalFolder::open() checks
 * and stores; listing, reading, removing, renaming and making files start from it, so they no
 * longer depend on the folder's path. Files whose bytes are read or written pass through
 * open_checked(). A JournalFile has a descriptor of its own and does not need the JournalFolder
 * once create() or append_to() has returned.
 */
#include "journal_file.h"

#include <QDir>
#include <QFile>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace hcs::sync {

QString journal_folder() {
    // A relative value is ignored like an empty one: it would make the folder depend on the
    // directory the program is started in.
    const QString state = qEnvironmentVariable("XDG_STATE_HOME");
    if (!state.isEmpty() && QDir::isAbsolutePath(state))
        return state + QStringLiteral("/actualiza_hcs");
    return QDir::homePath() + QStringLiteral("/.local/state/actualiza_hcs");
}

QStringList other_journal_folders() {
    // The first entry equals journal_folder() when XDG_STATE_HOME is not set, so the list can name
    // the folder in use.
    return {QDir::homePath() + QStringLiteral("/.local/state/actualiza_hcs"),
            QStringLiteral("/var/lib/actualiza_hcs")};
}

namespace {

// Callers pass errno at once, before a close() or another call can change it.
QString cause(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

QByteArray encoded(const QString& name) {
    return QFile::encodeName(name);
}

// What makes a file or folder of the journals unsafe to trust; "" when it is safe.
QString unsafe(const struct stat& st, bool folder) {
    if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))
        return folder ? QStringLiteral("no es una carpeta") : QStringLiteral("no es un archivo");
    // The effective user counts: a run under sudo refuses the journals the plain user made.
    if (st.st_uid != ::geteuid())
        return QStringLiteral("pertenece a otro usuario (uid %1)").arg(st.st_uid);
    // Mode 0664 is refused and shown as "0664"; 0644 passes, since reading alone changes nothing.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return QStringLiteral("otros usuarios pueden escribir en %1 (modo %2)")
            .arg(folder ? QStringLiteral("ella") : QStringLiteral("él"))
            .arg(st.st_mode & 07777, 4, 8, QChar(u'0'));
    return {};
}

// Returns a descriptor the caller must close, or -1 with `why`. The checks look at the open
// descriptor, not the name, so the file that passed is the one used even if the name changes
// meanwhile.
int open_checked(int dir, const QString& name, int flags, QString& why) {
    const int fd = ::openat(dir, encoded(name).constData(), flags | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        why = errno == ELOOP ? QStringLiteral("es un enlace simbólico") : cause(errno);
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        why = cause(errno);
    } else {
        // Also empties `why` when the file passes, which append_to() relies on.
        why = unsafe(st, false);
    }
    if (!why.isEmpty()) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

// Closes the descriptor on the early returns of create() and append_to() too.
struct JournalFile::Handle {
    int fd = -1;
    ~Handle() {
        if (fd >= 0)
            ::close(fd);
    }
};

std::unique_ptr<JournalFolder> JournalFolder::open(const QString& path, QString& why) {
    // Drops a trailing slash, with which the system could follow a link in the last part despite
    // O_NOFOLLOW.
    const QString clean = QDir::cleanPath(path);
    // Only the parents are left to mkpath(); mkdir() makes the last folder, private from the
    // start. "/a/b" gives "/a"; "/a" has its slash at 0 and gives "/".
    const qsizetype slash = clean.lastIndexOf(u'/');
    const QString parent = slash > 0 ? clean.left(slash) : QStringLiteral("/");
    if (!QDir().mkpath(parent)) {
        why = QStringLiteral("no se pudo crear la carpeta %1").arg(parent);
        return nullptr;
    }
    // The folder is opened once, without following a link, and checked through that handle;
    // every file is then opened from it: whoever may write to the parent can replace the
    // folder, but not make the program use one that is not the user's own.
    if (::mkdir(encoded(clean).constData(), 0700) != 0 && errno != EEXIST) {
        why = cause(errno);
        return nullptr;
    }
    const int fd =
        ::open(encoded(clean).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // With O_DIRECTORY a link may be answered with ENOTDIR instead of ELOOP, so both share one
        // text.
        why = errno == ELOOP || errno == ENOTDIR ? QStringLiteral("es un enlace simbólico o no es "
                                                                  "una carpeta")
                                                 : cause(errno);
        return nullptr;
    }
    std::unique_ptr<JournalFolder> f(new JournalFolder(clean));
    // From here the destructor closes the descriptor, whichever return is taken.
    f->fd_ = fd;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        why = cause(errno);
        return nullptr;
    }
    why = unsafe(st, true);
    if (!why.isEmpty())
        return nullptr;
    // A folder of mode 0755 is narrowed to 0700 here; one of 0775 was refused above, as narrowing
    // it would not undo what others had put there.
    if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0) {
        why = cause(errno);
        return nullptr;
    }
    return f;
}

JournalFolder::~JournalFolder() {
    if (fd_ >= 0)
        ::close(fd_);
}

QStringList JournalFolder::names(const QString& suffix) const {
    QStringList out;
    // closedir() closes the descriptor it works on, so it gets a duplicate. Both share one read
    // position, hence the rewinddir(): without it a second listing would begin where the first
    // ended.
    const int fd = ::dup(fd_);
    if (fd < 0)
        return out;
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
        ::close(fd);
        return out;
    }
    ::rewinddir(d);
    while (const dirent* e = ::readdir(d)) {
        const QString name = QFile::decodeName(e->d_name);
        struct stat st {};
        if (name.endsWith(suffix) && ::fstatat(fd_, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(st.st_mode))
            out << name;
    }
    ::closedir(d);
    // readdir() promises no order.
    out.sort();
    return out;
}

QDateTime JournalFolder::modified(const QString& name) const {
    struct stat st {};
    if (::fstatat(fd_, encoded(name).constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return {};
    return QDateTime::fromSecsSinceEpoch(st.st_mtim.tv_sec);
}

std::optional<QByteArray> JournalFolder::read(const QString& name, QString& why) const {
    why.clear();
    struct stat st {};
    // Asked before opening so that a missing file gives nullopt with `why` empty, while a refusal
    // or failure gives nullopt with a text. An empty file gives an empty array.
    if (::fstatat(fd_, encoded(name).constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT)
            why = cause(errno);
        return std::nullopt;
    }
    const int fd = open_checked(fd_, name, O_RDONLY, why);
    if (fd < 0)
        return std::nullopt;
    QByteArray all;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            why = cause(errno);
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0)
            break;
        all.append(buf, n);
    }
    ::close(fd);
    return all;
}

QString JournalFolder::remove(const QString& name) const {
    return ::unlinkat(fd_, encoded(name).constData(), 0) == 0 ? QString() : cause(errno);
}

QString JournalFolder::rename(const QString& from, const QString& to) const {
    // An existing `to` is replaced.
    if (::renameat(fd_, encoded(from).constData(), fd_, encoded(to).constData()) != 0)
        return cause(errno);
    return ::fsync(fd_) == 0 ? QString() : cause(errno);
}

std::unique_ptr<JournalFile> JournalFile::create(const JournalFolder& folder, const QString& name,
                                                 const QByteArray& first, QString& why) {
    const QString temp = name + QStringLiteral(".tmp");
    ::unlinkat(folder.fd_, encoded(temp).constData(), 0); // left by a run killed here
    std::unique_ptr<JournalFile> f(new JournalFile);
    f->h_ = std::make_unique<Handle>();
    f->h_->fd = open_checked(folder.fd_, temp, O_WRONLY | O_CREAT | O_EXCL, why);
    if (f->h_->fd < 0)
        return nullptr;
    // The line is on disk before the journal's name exists, so a stop in between leaves at most
    // the temporary file.
    why = f->write(first, true);
    // Linked, not renamed: an existing journal of that name is never replaced.
    if (why.isEmpty() && ::linkat(folder.fd_, encoded(temp).constData(), folder.fd_,
                                  encoded(name).constData(), 0) != 0)
        why = cause(errno);
    ::unlinkat(folder.fd_, encoded(temp).constData(), 0);
    if (why.isEmpty() && ::fsync(folder.fd_) != 0)
        why = cause(errno);
    if (!why.isEmpty())
        return nullptr;
    // The descriptor is still good: the link gave the same file a second name and only the
    // temporary one was taken away. It stands just after `first`, ready for write().
    return f;
}

std::unique_ptr<JournalFile> JournalFile::append_to(const JournalFolder& folder,
                                                    const QString& name, qint64 keep,
                                                    QString& why) {
    std::unique_ptr<JournalFile> f(new JournalFile);
    f->h_ = std::make_unique<Handle>();
    f->h_->fd = open_checked(folder.fd_, name, O_WRONLY, why);
    if (f->h_->fd < 0)
        return nullptr;
    // Cutting does not move the write position, which is 0 after opening. With 150 bytes and
    // `keep` 120, the last 30 go and the next write starts at 120. A `keep` beyond the size would
    // fill the gap with zero bytes.
    if (::ftruncate(f->h_->fd, keep) != 0 || ::lseek(f->h_->fd, keep, SEEK_SET) < 0) {
        why = cause(errno);
        return nullptr;
    }
    return f;
}

JournalFile::~JournalFile() = default;

QString JournalFile::write(const QByteArray& bytes, bool durable) {
    const char* p = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        // May take fewer bytes than asked: of 100, 60 may be taken, and the loop goes on with the
        // other 40.
        const ssize_t n = ::write(h_->fd, p, static_cast<size_t>(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return cause(errno);
        p += n;
        left -= n;
    }
    // Flushes the whole file, so earlier writes made without `durable` reach the disk as well.
    if (durable && ::fsync(h_->fd) != 0)
        return cause(errno);
    return {};
}

bool JournalFile::removed() const {
    struct stat st {};
    // Counts the names the open file still has: a renamed journal keeps one and is not removed.
    return ::fstat(h_->fd, &st) != 0 || st.st_nlink == 0;
}

} // namespace hcs::sync
