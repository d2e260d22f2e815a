#include "settings.h"

#include "db_error.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QStandardPaths>
#include <QStringDecoder>
#include <QSysInfo>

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

constexpr int kMaxTimeout = 86400;         // seconds; a day is more than any server needs
constexpr qint64 kMaxFileSize = 64 * 1024; // bytes; a settings file is a few hundred

[[noreturn]] void fail_file(const QString& file, const QString& what) {
    throw SettingsError(QStringLiteral("Settings file %1: %2").arg(file, what));
}

// The keys of one settings file. Every fault is a SettingsError that names the file and the
// key, and never a password's value.
class Reader {
public:
    Reader(QString file, const QList<IniEntry>& entries) : file_(std::move(file)) {
        for (const IniEntry& e : entries)
            values_.insert(e.group + u'/' + e.key, e.value);
    }

    // The value of `group`/`key` as written, "" when absent.
    QString text(const char* group, const char* key) const {
        return values_.value(QLatin1StringView(group) + u'/' + QLatin1StringView(key));
    }

    QString required(const char* group, const char* key) {
        QString v = text(group, key);
        if (v.isEmpty())
            missing_ << QStringLiteral("[%1] %2").arg(group, key);
        return v;
    }

    // `fallback` when absent or empty.
    QString optional(const char* group, const char* key, const QString& fallback) const {
        QString v = text(group, key);
        return v.isEmpty() ? fallback : v;
    }

    // `value` when absent or empty.
    void number(const char* group, const char* key, int& value, int low, int high) const {
        const QString v = text(group, key);
        if (v.isEmpty())
            return;
        bool ok = false;
        const int n = v.toInt(&ok);
        if (!ok || n < low || n > high)
            fail(QStringLiteral("[%1] %2 must be a whole number from %3 to %4, not '%5'")
                     .arg(group, key)
                     .arg(low)
                     .arg(high)
                     .arg(v));
        value = n;
    }

    // `value` when absent or empty; otherwise the one of `names` (in the order of the enum's
    // values) that the text names, without regard to case.
    template <typename Enum>
    void choice(const char* group, const char* key, Enum& value,
                std::initializer_list<const char*> names) const {
        const QString v = text(group, key);
        if (v.isEmpty())
            return;
        int i = 0;
        QStringList all;
        for (const char* name : names) {
            if (v.compare(QLatin1StringView(name), Qt::CaseInsensitive) == 0) {
                value = static_cast<Enum>(i);
                return;
            }
            all << QString::fromLatin1(name);
            ++i;
        }
        const QString last = all.takeLast();
        fail(QStringLiteral("[%1] %2 must be %3 or %4, not '%5'")
                 .arg(group, key, all.join(QStringLiteral(", ")), last, v));
    }

    // Reports every required key found missing, together.
    void check_missing() const {
        if (!missing_.isEmpty())
            fail(QStringLiteral("missing or empty: %1").arg(missing_.join(QStringLiteral(", "))));
    }

    [[noreturn]] void fail(const QString& what) const { fail_file(file_, what); }

private:
    QString file_;
    QHash<QString, QString> values_;
    QStringList missing_;
};

// The stock server of `group`. The mirror's account and TLS settings default to `base`'s.
StockServer read_stock(Reader& r, const char* group, const StockServer* base) {
    StockServer s;
    if (base != nullptr)
        s = *base;
    s.host = r.required(group, "host");
    s.port = StockServer{}.port;
    r.number(group, "port", s.port, 1, 65535);
    if (base == nullptr) {
        s.user = r.required(group, "user");
        s.password = r.required(group, "password");
        r.number(group, "connect_timeout", s.connect_timeout, 1, kMaxTimeout);
        r.number(group, "read_timeout", s.read_timeout, 1, kMaxTimeout);
        r.number(group, "write_timeout", s.write_timeout, 1, kMaxTimeout);
        r.number(group, "lock_timeout", s.lock_timeout, 0, kMaxTimeout);
    } else {
        s.user = r.optional(group, "user", s.user);
        s.password = r.optional(group, "password", s.password);
    }
    r.choice(group, "tls", s.tls, {"off", "prefer", "require", "verify-ca", "verify-full"});
    s.ca_file = r.optional(group, "ca_file", s.ca_file);
    s.cert_file = r.optional(group, "cert_file", s.cert_file);
    s.key_file = r.optional(group, "key_file", s.key_file);
    if ((s.tls == StockTls::VerifyCa || s.tls == StockTls::VerifyFull) && s.ca_file.isEmpty())
        r.fail(QStringLiteral("[%1] tls verify-ca and verify-full need ca_file").arg(group));
    if (s.cert_file.isEmpty() != s.key_file.isEmpty())
        r.fail(QStringLiteral("[%1] cert_file and key_file go together").arg(group));
    return s;
}

// An ODBC driver named by its path is loaded into the program: it must be a file that only
// root may have changed. A driver named by its registered name is found by the driver manager
// in its own (root's) configuration.
void check_driver(const Reader& r, const QString& driver) {
#ifdef Q_OS_UNIX
    if (!driver.contains(u'/'))
        return;
    struct stat st {};
    if (::stat(QFile::encodeName(driver).constData(), &st) != 0)
        r.fail(QStringLiteral("[production] driver %1: %2")
                   .arg(driver, QString::fromLocal8Bit(std::strerror(errno))));
    if (!S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        r.fail(QStringLiteral("[production] driver %1 must be a file owned by root and writable "
                              "by root alone, or the name of a driver registered with the ODBC "
                              "driver manager")
                   .arg(driver));
#else
    Q_UNUSED(r);
    Q_UNUSED(driver);
#endif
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
    struct Freer {
        PSECURITY_DESCRIPTOR sd;
        ~Freer() { ::LocalFree(sd); }
    } freer{sd};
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
    const PSID self = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;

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
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE))
            continue;
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
        const PSID sid = &allowed->SidStart;
        if ((allowed->Mask & kRead) == 0 || ::EqualSid(sid, self) ||
            well_known(WinLocalSystemSid, sid) || well_known(WinBuiltinAdministratorsSid, sid))
            continue;
        wchar_t name[256];
        wchar_t domain[256];
        DWORD name_size = 256;
        DWORD domain_size = 256;
        SID_NAME_USE use{};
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

// The whole file, read from one open descriptor after checking that very file.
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
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        fail_file(file, QStringLiteral("not a regular file"));
    if (st.st_uid != ::geteuid())
        fail_file(file, QStringLiteral("belongs to user id %1, not to user id %2 that runs the "
                                       "program; only the file's owner may run with it")
                            .arg(st.st_uid)
                            .arg(::geteuid()));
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
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            fail_file(file, QString::fromLocal8Bit(std::strerror(errno)));
        if (n == 0)
            break;
        text.append(buffer, n);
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

bool exists(const QString& path) {
#ifdef Q_OS_UNIX
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 || errno != ENOENT;
#else
    return QFileInfo::exists(path);
#endif
}

} // namespace

QString odbc_value_fault(const QString& key, const QString& value) {
    if (!value.contains(u'}'))
        return {};
    return QStringLiteral("[production] %1 contains '}', which cannot be placed in an ODBC "
                          "connection string")
        .arg(key);
}

QList<IniEntry> parse_ini(const QByteArray& text, const QString& file) {
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString all = utf8.decode(text);
    if (utf8.hasError())
        fail_file(file, QStringLiteral("not UTF-8 text"));
    if (all.startsWith(u'\uFEFF'))
        all.remove(0, 1);

    QList<IniEntry> entries;
    QString group;
    const QStringList lines = all.split(u'\n');
    for (qsizetype i = 0; i < lines.size(); ++i) {
        QString line = lines[i];
        if (line.endsWith(u'\r'))
            line.chop(1);
        const QString trimmed = line.trimmed();
        if (trimmed.isEmpty() || trimmed.startsWith(u';') || trimmed.startsWith(u'#'))
            continue;
        const QString where = QStringLiteral("line %1").arg(i + 1);
        if (trimmed.startsWith(u'[')) {
            if (!trimmed.endsWith(u']') || trimmed.size() < 3)
                fail_file(file, where + QStringLiteral(" is not a [group] heading"));
            group = trimmed.mid(1, trimmed.size() - 2).trimmed();
            continue;
        }
        const qsizetype eq = line.indexOf(u'=');
        if (eq < 0)
            fail_file(file, where + QStringLiteral(" is neither a [group], a comment nor "
                                                   "key = value"));
        IniEntry e{group, line.left(eq).trimmed(), line.mid(eq + 1).trimmed()};
        if (e.key.isEmpty())
            fail_file(file, where + QStringLiteral(" has no key before '='"));
        if (group.isEmpty())
            fail_file(file, where + QStringLiteral(": %1 is outside any [group]").arg(e.key));
        if (e.value.size() >= 2 && e.value.startsWith(u'"') && e.value.endsWith(u'"'))
            e.value = e.value.mid(1, e.value.size() - 2);
        for (const IniEntry& seen : std::as_const(entries))
            if (seen.group == e.group && seen.key == e.key)
                fail_file(file,
                          QStringLiteral("[%1] %2 is given twice (%3)").arg(e.group, e.key, where));
        entries.append(std::move(e));
    }
    return entries;
}

QStringList settings_candidates(const QString& program_dir) {
    const QString name = QString::fromLatin1(kSettingsFileName);
    QStringList places;
    places << QDir(program_dir).absoluteFilePath(name);
    const QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    if (!config.isEmpty())
        places << QDir(config).absoluteFilePath(name);
    return places;
}

Settings load_settings(const QString& program_dir) {
    const QStringList places = settings_candidates(program_dir);
    for (const QString& place : places)
        if (exists(place))
            return load_settings_file(place);
    throw SettingsError(
        QStringLiteral("No settings file %1 found; looked for %2")
            .arg(QString::fromLatin1(kSettingsFileName), places.join(QStringLiteral(" and "))));
}

Settings load_settings_file(const QString& path) {
    const QString file = QFileInfo(path).absoluteFilePath();
    Reader r(file, parse_ini(read_private_file(file), file));

    Settings s;
    s.file = file;
    s.stock = read_stock(r, "stock", nullptr);
    s.stock_mirror = read_stock(r, "stock_mirror", &s.stock);

    ProductionServer& p = s.production;
    p.freetds_section = r.optional("production", "freetds_section", p.freetds_section);
    p.server = p.freetds_section.isEmpty() ? r.required("production", "server")
                                           : r.optional("production", "server", p.server);
    r.number("production", "port", p.port, 1, 65535);
    p.user = r.required("production", "user");
    p.password = r.required("production", "password");
    p.catalog = r.required("production", "catalog");
    p.workstation_id = r.optional("production", "workstation_id", QSysInfo::machineHostName());
    p.driver = r.optional("production", "driver", p.driver);
    r.choice("production", "encryption", p.encryption, {"off", "request", "require"});
    r.number("production", "connect_timeout", p.connect_timeout, 1, kMaxTimeout);
    r.number("production", "query_timeout", p.query_timeout, 1, kMaxTimeout);

    r.choice("sync", "text_lookups", s.text_lookups, {"off", "on"});
    r.number("sync", "journal_days", s.journal_days, 0, 36500);
    r.check_missing();
    if (!p.freetds_section.isEmpty() && !is_freetds(p.driver))
        r.fail(QStringLiteral("[production] freetds_section needs the FreeTDS driver"));
    if (!p.freetds_section.isEmpty() && p.encryption != Encryption::Require)
        r.fail(QStringLiteral("[production] freetds_section needs encryption = require"));

    const std::pair<const char*, const QString*> odbc_values[] = {
        {"server", &p.server},
        {"user", &p.user},
        {"password", &p.password},
        {"catalog", &p.catalog},
        {"workstation_id", &p.workstation_id},
        {"driver", &p.driver},
        {"freetds_section", &p.freetds_section},
    };
    for (const auto& [key, value] : odbc_values)
        if (const QString fault = odbc_value_fault(QString::fromLatin1(key), *value);
            !fault.isEmpty())
            r.fail(fault);
    check_driver(r, p.driver);
    return s;
}

} // namespace hcs::db
