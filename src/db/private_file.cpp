/*
 * Reads a file of passwords into memory once its owner or access rights show that it is private,
 * and tells whether a path is taken. The file is opened first, and the rights are then asked of
 * the open descriptor or handle, so what is checked is what is read, even if the name is pointed
 * elsewhere meanwhile. POSIX checks type, owner and mode bits; Windows goes through the access
 * list in other_readers, where an empty result means private. Faults end in a SettingsError, and
 * the size limit holds on both paths.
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
#ifndef NOMINMAX // mingw's C++ library defines it already
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <aclapi.h>
#include <io.h>
#include <sddl.h>
#include <windows.h>
#endif

namespace hcs::db {

namespace {

constexpr qint64 kMaxFileSize = 64 * 1024; // bytes; a settings file is a few hundred

[[noreturn]] void fail_file(const QString& file, const QString& what) {
    throw SettingsError(QStringLiteral("Settings file %1: %2").arg(file, what));
}

#ifdef _WIN32
// The accounts other than the running user's, SYSTEM and the Administrators group that the
// access list of the open file `handle` lets read it ("Everyone" for a file without an access
// list), as DOMAIN\name or the SID's text; an access list that cannot be read is reported as such.
QStringList other_readers(const QString& file, HANDLE handle) {
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    const DWORD got = ::GetSecurityInfo(handle, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                        nullptr, &dacl, nullptr, &sd);
    if (got != ERROR_SUCCESS)
        fail_file(file, QStringLiteral("its access list cannot be read (error %1)").arg(got));
    // dacl points into the block that sd owns, so that block has to live until the function ends;
    // this frees it on returns and throws alike.
    struct Freer {
        PSECURITY_DESCRIPTOR sd;
        ~Freer() { ::LocalFree(sd); }
    } freer{sd};
    // No list at all grants access to everyone, whereas a list with no entries grants it to nobody
    // and gives an empty result below.
    if (dacl == nullptr)
        return {QStringLiteral("Everyone")};

    // The running user's SID.
    HANDLE token = nullptr;
    QByteArray user(256, '\0');
    DWORD size = 0;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token))
        fail_file(file, QStringLiteral("the program's own account cannot be read"));
    const BOOL have_user = ::GetTokenInformation(token, TokenUser, user.data(),
                                                 static_cast<DWORD>(user.size()), &size);
    ::CloseHandle(token);
    if (!have_user)
        fail_file(file, QStringLiteral("the program's own account cannot be read"));
    // The SID lies inside the user buffer, so self is valid only as long as that buffer is neither
    // changed nor destroyed.
    const PSID self = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;

    // When the known SID cannot be made the answer is false, so the account is then reported
    // rather than passed over.
    auto well_known = [](WELL_KNOWN_SID_TYPE type, PSID sid) {
        QByteArray known(SECURITY_MAX_SID_SIZE, '\0');
        DWORD known_size = static_cast<DWORD>(known.size());
        return ::CreateWellKnownSid(type, nullptr, known.data(), &known_size) &&
               ::EqualSid(known.data(), sid);
    };
    constexpr ACCESS_MASK kRead = FILE_READ_DATA | GENERIC_READ | GENERIC_ALL;
    QStringList readers;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* entry = nullptr;
        if (!::GetAce(dacl, i, &entry))
            continue;
        const auto* header = static_cast<const ACE_HEADER*>(entry);
        // Inherit-only entries do not apply to the file itself. Deny entries are not weighed
        // against the allowing ones, so an account that has both is still reported.
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE))
            continue;
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
        // The SID is stored in the entry itself, beginning at SidStart.
        const PSID sid = &allowed->SidStart;
        if ((allowed->Mask & kRead) == 0 || ::EqualSid(sid, self) ||
            well_known(WinLocalSystemSid, sid) || well_known(WinBuiltinAdministratorsSid, sid))
            continue;
        wchar_t name[256];
        wchar_t domain[256];
        DWORD name_size = 256;
        DWORD domain_size = 256;
        SID_NAME_USE use{};
        // Domain "PC" and name "guest" give PC\guest; an empty domain leaves the name alone,
        // without a backslash. If the lookup fails, the SID's text stands in, so the account is
        // still listed.
        if (::LookupAccountSidW(nullptr, sid, name, &name_size, domain, &domain_size, &use)) {
            const QString account = QString::fromWCharArray(name);
            readers << (domain_size > 0 ? QString::fromWCharArray(domain) + u'\\' + account
                                        : account);
        } else if (LPWSTR text = nullptr; ::ConvertSidToStringSidW(sid, &text)) {
            readers << QString::fromWCharArray(text);
            ::LocalFree(text);
        } else {
            readers << QStringLiteral("an unknown account");
        }
    }
    return readers;
}
#endif

} // namespace

// On POSIX, O_CLOEXEC keeps the descriptor from programs started by exec, and O_NOCTTY keeps a
// terminal under this name from becoming the controlling one.
QByteArray read_private_file(const QString& file) {
#ifdef Q_OS_UNIX
    // O_NONBLOCK: a FIFO planted under the name must not hang the start.
    const int fd =
        ::open(QFile::encodeName(file).constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        throw SettingsError(QStringLiteral("Cannot read settings file %1: %2")
                                .arg(file, QString::fromLocal8Bit(std::strerror(errno))));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    // open() followed any symbolic link, so this judges the target. A directory can be opened for
    // reading and is refused here.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        fail_file(file, QStringLiteral("not a regular file"));
    // The effective user id counts, so even root is refused a file that belongs to another user.
    if (st.st_uid != ::geteuid())
        fail_file(file, QStringLiteral("belongs to user id %1, not to user id %2 that runs the "
                                       "program; only the file's owner may run with it")
                            .arg(st.st_uid)
                            .arg(::geteuid()));
    // Any right of the group or of others fails: 0644 & 077 leaves 044, while 0600 and 0400 leave
    // 0.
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
        // A signal came before any data was read, so the read is simply tried again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            fail_file(file, QString::fromLocal8Bit(std::strerror(errno)));
        if (n == 0)
            break;
        text.append(buffer, n);
        // The file may grow after fstat, so the limit is checked again on what was really read;
        // text never exceeds it by more than one buffer.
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
    // The handle still belongs to f, which closes it, so it must not be closed here.
    const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(f.handle()));
    if (const QStringList readers = other_readers(file, handle); !readers.isEmpty())
        throw SettingsError(
            QStringLiteral("Settings file %1 holds passwords but may be read by other users "
                           "(%2); make it private with: icacls \"%3\" /inheritance:r /grant:r "
                           "\"%USERNAME%:F\"")
                .arg(file, readers.join(QStringLiteral(", ")), QDir::toNativeSeparators(file)));
#endif
    if (f.size() > kMaxFileSize)
        fail_file(file, QStringLiteral("larger than %1 bytes").arg(kMaxFileSize));
    return f.readAll();
#endif
}

bool path_exists(const QString& path) {
#ifdef Q_OS_UNIX
    struct stat st {};
    // Only ENOENT counts as absent: a path behind a folder that may not be searched gives EACCES
    // and is reported as there. stat follows links, so a link whose target is missing counts as
    // absent.
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 || errno != ENOENT;
#else
    return QFileInfo::exists(path);
#endif
}

} // namespace hcs::db
