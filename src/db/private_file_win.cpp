/*
 * Decides from Windows security descriptors whether accounts other than the running user, SYSTEM
 * and the Administrators can get at a settings file. check_windows_access fetches the process's
 * own SID first, since the later comparisons need it, then the file's owner and access list
 * through the caller's open handle, and last the folder's list by name. others_allowed turns a
 * list and a set of rights into the names of the accounts to report, and an empty result lets the
 * checks go on. The first one that fails throws SettingsError, so the later ones are not reached.
 */
#include "private_file_win.h"

#include "db_error.h"
#include "win32.h"

#include <QByteArray>
#include <QDir>
#include <QFileInfo>
#include <QStringList>
#include <aclapi.h>
#include <sddl.h>

namespace hcs::db {

namespace {

// What another account must not be allowed on the settings file: read it (it holds
// passwords), change it (point `host` and `ca_file` at a server of theirs), or gain either by
// changing its access list or owner, or by deleting it and putting their own in its place.
constexpr ACCESS_MASK kFileRead = FILE_READ_DATA | GENERIC_READ | GENERIC_ALL;
// others_allowed tests an entry's mask as stored, without mapping generic rights to specific ones,
// so the GENERIC_ bits have to be listed beside the others.
constexpr ACCESS_MASK kFileChange = FILE_WRITE_DATA | FILE_APPEND_DATA | WRITE_DAC | WRITE_OWNER |
                                    DELETE | GENERIC_WRITE | GENERIC_ALL;
// ... and on its folder: add a file (a settings file of theirs where none is yet), delete or
// replace one, or gain that through the folder's access list, owner or its own deletion.
constexpr ACCESS_MASK kFolderChange = FILE_ADD_FILE | FILE_DELETE_CHILD | WRITE_DAC | WRITE_OWNER |
                                      DELETE | GENERIC_WRITE | GENERIC_ALL;

// Owns the security descriptor that a security call allocates. The owner SID and the access list
// handed out with it point into that block, so this object must outlive their last use. LocalFree
// accepts null, which covers a call that allocated nothing.
struct LocalFreer {
    void* p = nullptr;
    ~LocalFreer() { ::LocalFree(p); }
};

[[noreturn]] void fail_file(const QString& file, const QString& what) {
    throw SettingsError(QStringLiteral("Settings file %1: %2").arg(file, what));
}

// A well-known SID that cannot be built counts as no match, so the account stays among the others.
bool is_well_known(WELL_KNOWN_SID_TYPE type, PSID sid) {
    QByteArray known(SECURITY_MAX_SID_SIZE, '\0');
    DWORD size = static_cast<DWORD>(known.size());
    return ::CreateWellKnownSid(type, nullptr, known.data(), &size) &&
           ::EqualSid(known.data(), sid);
}

// The running user's SID, in `buffer`.
PSID own_sid(const QString& file, QByteArray& buffer) {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token))
        fail_file(file, QStringLiteral("the program's own account cannot be read"));
    buffer.resize(256);
    DWORD size = 0;
    BOOL got = ::GetTokenInformation(token, TokenUser, buffer.data(),
                                     static_cast<DWORD>(buffer.size()), &size);
    // 256 bytes is a first try; when they are too few, `size` holds the length needed and the
    // second call uses it.
    if (!got && ::GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
        buffer.resize(static_cast<qsizetype>(size));
        got = ::GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
    }
    ::CloseHandle(token);
    if (!got)
        fail_file(file, QStringLiteral("the program's own account cannot be read"));
    // The SID lies inside `buffer`, so the pointer holds only while the caller keeps that array
    // alive and unchanged.
    return reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
}

// The running user, SYSTEM and the Administrators: the accounts that may own and use the file.
bool is_trusted(PSID sid, PSID self) {
    return ::EqualSid(sid, self) || is_well_known(WinLocalSystemSid, sid) ||
           is_well_known(WinBuiltinAdministratorsSid, sid);
}

// Falls back from the account's name to the SID in its S-1-... form (a deleted account has no name
// left), then to fixed words, so that an error text can be built in each case.
QString account_name(PSID sid) {
    wchar_t name[256];
    wchar_t domain[256];
    DWORD name_size = 256;
    DWORD domain_size = 256;
    SID_NAME_USE use{};
    if (::LookupAccountSidW(nullptr, sid, name, &name_size, domain, &domain_size, &use)) {
        const QString account = QString::fromWCharArray(name);
        // After a successful lookup domain_size is the length without the closing null; 0 means no
        // domain, and the name then stands alone without a backslash.
        return domain_size > 0 ? QString::fromWCharArray(domain) + u'\\' + account : account;
    }
    if (LPWSTR text = nullptr; ::ConvertSidToStringSidW(sid, &text)) {
        const QString s = QString::fromWCharArray(text);
        ::LocalFree(text);
        return s;
    }
    return QStringLiteral("an unknown account");
}

// The accounts other than the trusted ones that `dacl` allows any of `rights` ("Everyone"
// without an access list).
QStringList others_allowed(PACL dacl, ACCESS_MASK rights, PSID self) {
    // A null list grants everyone full access, while a list with no entries grants nobody anything
    // and ends below with an empty result.
    if (dacl == nullptr)
        return {QStringLiteral("Everyone")};
    QStringList accounts;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* entry = nullptr;
        if (!::GetAce(dacl, i, &entry))
            continue;
        const auto* header = static_cast<const ACE_HEADER*>(entry);
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE))
            continue;
        // The cast fits only the entry type settled above. SidStart is just the first part of a
        // SID that runs on past the struct, so its address serves as the SID.
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
        const PSID sid = &allowed->SidStart;
        // One shared bit is enough: an entry with FILE_READ_DATA alone meets kFileRead but not
        // kFileChange.
        if ((allowed->Mask & rights) == 0 || is_trusted(sid, self))
            continue;
        const QString name = account_name(sid);
        // An account may have several entries in one list; the message names it once.
        if (!accounts.contains(name))
            accounts << name;
    }
    return accounts;
}

} // namespace

void check_windows_access(const QString& path, void* handle) {
    const QString file = QDir::toNativeSeparators(path);
    // arg() fills only a % with a digit after it, so %USERNAME% stays as written for the command
    // prompt to expand.
    const QString fix = QStringLiteral("make it private with: icacls \"%1\" /inheritance:r "
                                       "/grant:r \"%USERNAME%:F\"")
                            .arg(file);
    // `self` points into this buffer, so it has to last until the folder check at the end.
    QByteArray self_buffer;
    const PSID self = own_sid(file, self_buffer);

    PSID owner = nullptr;
    PACL dacl = nullptr;
    LocalFreer sd;
    DWORD got =
        ::GetSecurityInfo(static_cast<HANDLE>(handle), SE_FILE_OBJECT,
                          OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                          &dacl, nullptr, reinterpret_cast<PSECURITY_DESCRIPTOR*>(&sd.p));
    if (got != ERROR_SUCCESS)
        fail_file(file, QStringLiteral("its access list cannot be read (error %1)").arg(got));
    if (owner == nullptr || !is_trusted(owner, self))
        fail_file(file, QStringLiteral("belongs to %1, not to %2 that runs the program; only the "
                                       "file's owner may run with it")
                            .arg(owner ? account_name(owner) : QStringLiteral("nobody"),
                                 account_name(self)));
    if (const QStringList readers = others_allowed(dacl, kFileRead, self); !readers.isEmpty())
        throw SettingsError(QStringLiteral("Settings file %1 holds passwords but may be read by "
                                           "other users (%2); %3")
                                .arg(file, readers.join(QStringLiteral(", ")), fix));
    // Reached only when no other account may read the file, so this finds rights such as append or
    // DELETE granted without reading; full control is already reported above as reading.
    if (const QStringList writers = others_allowed(dacl, kFileChange, self); !writers.isEmpty())
        throw SettingsError(QStringLiteral("Settings file %1 may be changed, replaced or have its "
                                           "access list changed by other users (%2); %3")
                                .arg(file, writers.join(QStringLiteral(", ")), fix));

    // A relative path is resolved against the current folder: conf\a.ini under C:\app gives
    // C:\app\conf.
    const QString folder = QDir::toNativeSeparators(QFileInfo(path).absolutePath());
    PACL folder_dacl = nullptr;
    // A second holder, because the first still owns the file's descriptor and one pointer can free
    // only one block.
    LocalFreer folder_sd;
    got = ::GetNamedSecurityInfoW(reinterpret_cast<LPCWSTR>(folder.utf16()), SE_FILE_OBJECT,
                                  DACL_SECURITY_INFORMATION, nullptr, nullptr, &folder_dacl,
                                  nullptr, reinterpret_cast<PSECURITY_DESCRIPTOR*>(&folder_sd.p));
    if (got != ERROR_SUCCESS)
        fail_file(file, QStringLiteral("the access list of its folder %1 cannot be read (error %2)")
                            .arg(folder)
                            .arg(got));
    // Leave to list or read the folder is no bar: an entry with those rights alone shares no bit
    // with kFolderChange.
    if (const QStringList writers = others_allowed(folder_dacl, kFolderChange, self);
        !writers.isEmpty())
        fail_file(file,
                  QStringLiteral("its folder %1 lets other users (%2) put a file of theirs in "
                                 "its place; keep the settings file in %LOCALAPPDATA% of the "
                                 "user who runs the program")
                      .arg(folder, writers.join(QStringLiteral(", "))));
}

} // namespace hcs::db
