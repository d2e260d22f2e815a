#include "settings.h"

#include "db_error.h"
#include "driver_file.h"
#include "ini.h"
#include "private_file.h"
#include "settings_keys.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QStandardPaths>
#include <QSysInfo>
#include <stdexcept>

namespace hcs::db {

namespace {

// Both texts go into one arg call, so a % sequence inside the path or the message is not taken for
// a placeholder.
[[noreturn]] void fail_file(const QString& file, const QString& what) {
    throw SettingsError(QStringLiteral("Settings file %1: %2").arg(file, what));
}

// The keys of one settings file, checked against the settings table. Every fault is a
// SettingsError that names the file and the key, and never a password's value.
class Reader {
public:
    Reader(QString file, const QList<IniEntry>& entries) : file_(std::move(file)) {
        const QStringList sections = settings_sections();
        for (const IniEntry& e : entries) {
            if (!sections.contains(e.section)) {
                const QString near = closest_name(e.section, sections);
                fail(QStringLiteral("line %1: [%2]: unknown section%3")
                         .arg(e.line)
                         .arg(e.section, near.isEmpty()
                                             ? QString()
                                             : QStringLiteral("; did you mean [%1]?").arg(near)));
            }
            if (e.key.isEmpty()) // the heading itself
                continue;
            const SettingKey* row = find_setting(e.section, e.key);
            if (row == nullptr) {
                QStringList keys;
                for (const SettingKey& known : settings_keys())
                    if (e.section == QLatin1StringView(known.section))
                        keys << QString::fromLatin1(known.key);
                const QString near = closest_name(e.key, keys);
                fail(QStringLiteral("line %1: `%2`: unknown key in [%3]%4")
                         .arg(e.line)
                         .arg(e.key, e.section,
                              near.isEmpty() ? QString()
                                             : QStringLiteral("; did you mean `%1`?").arg(near)));
            }
            values_.insert(row->id, e);
        }
    }

    // The value of `id` as written, or the table's default when absent or empty ("" for a key
    // without one).
    QString text(Key id) {
        const SettingKey& row = setting(id);
        const QString v = given(id);
        if (!v.isEmpty())
            return v;
        if (row.need == KeyDefault::Required)
            missing_ << QStringLiteral("[%1] %2").arg(row.section, row.key);
        return default_value(id);
    }

    // The value as written, "" when absent.
    QString given(Key id) const { return values_.value(id).value; }

    // The value, or `inherited` when absent or empty.
    QString text_or(Key id, const QString& inherited) {
        const QString v = text(id);
        return v.isEmpty() ? inherited : v;
    }

    // The number, in the table's range; `inherited` for a key without a value or default.
    int number(Key id, int inherited = 0) {
        const SettingKey& row = setting(id);
        const QString v = text(id);
        if (v.isEmpty())
            return inherited;
        bool ok = false;
        const int n = v.toInt(&ok);
        if (!ok || n < row.low || n > row.high)
            fail(QStringLiteral("%1[%2] %3 must be a whole number from %4 to %5, not '%6'")
                     .arg(where(id), row.section, row.key)
                     .arg(row.low)
                     .arg(row.high)
                     .arg(v));
        return n;
    }

    // The value, one of the table's choices (written exactly so), or "" when the key is absent
    // and has no default.
    QString choice(Key id) {
        const SettingKey& row = setting(id);
        const QString v = text(id);
        if (v.isEmpty())
            return v;
        QStringList all = choices_of(row);
        if (all.contains(v))
            return v;
        QString hint;
        if (const QString near = closest_name(v, all); !near.isEmpty())
            hint = QStringLiteral("; did you mean '%1'?").arg(near);
        const QString last = all.takeLast();
        fail(QStringLiteral("%1[%2] %3 must be %4 or %5, not '%6'%7")
                 .arg(where(id), row.section, row.key, all.join(QStringLiteral(", ")), last, v,
                      hint));
    }

    // Whether the off|on key `id` is on.
    bool on(Key id) { return choice(id) == QLatin1StringView("on"); }

    // "line N: " for a key the file gives, "" otherwise.
    QString where(Key id) const {
        const auto it = values_.find(id);
        return it == values_.end() ? QString() : QStringLiteral("line %1: ").arg(it->line);
    }

    // Reports every required key found missing, together.
    void check_missing() const {
        if (!missing_.isEmpty())
            fail(QStringLiteral("missing or empty: %1").arg(missing_.join(QStringLiteral(", "))));
    }

    [[noreturn]] void fail(const QString& what) const { fail_file(file_, what); }

private:
    QString file_;
    QHash<Key, IniEntry> values_;
    // Filled by text() as "[section] key", in the order of the reads.
    QStringList missing_;
};

// A mode's name in the settings file, and the mode.
template <typename Mode> struct ModeName {
    QLatin1StringView name;
    Mode mode;
};

constexpr ModeName<StockTls> kStockTlsNames[] = {
    {QLatin1StringView("off"), StockTls::Off},
    {QLatin1StringView("prefer"), StockTls::Prefer},
    {QLatin1StringView("require"), StockTls::Require},
    {QLatin1StringView("verify-full"), StockTls::VerifyFull},
};

constexpr ModeName<Encryption> kEncryptionNames[] = {
    {QLatin1StringView("off"), Encryption::Off},
    {QLatin1StringView("request"), Encryption::Request},
    {QLatin1StringView("require"), Encryption::Require},
    {QLatin1StringView("require-unverified"), Encryption::RequireUnverified},
};

constexpr ModeName<Engine> kEngineNames[] = {
    {QLatin1StringView("batch"), Engine::Batch},
    {QLatin1StringView("per-record"), Engine::PerRecord},
};

// The mode named `name`. The reader has checked the name against the table's choices; a choice
// without a mode here is a fault of this file, not of the settings.
template <typename Mode, std::size_t N>
Mode mode_named(const ModeName<Mode> (&names)[N], const QString& name) {
    for (const ModeName<Mode>& n : names)
        if (name == n.name)
            return n.mode;
    throw std::logic_error("settings: a choice of the table has no mode: " + name.toStdString());
}

// The keys of one stock server's section.
struct StockKeys {
    Key host, port, user, password, tls, ca_file, cert_file, key_file;
};

constexpr StockKeys kStockKeys{Key::StockHost,     Key::StockPort,   Key::StockUser,
                               Key::StockPassword, Key::StockTls,    Key::StockCaFile,
                               Key::StockCertFile, Key::StockKeyFile};
constexpr StockKeys kMirrorKeys{Key::MirrorHost,     Key::MirrorPort,   Key::MirrorUser,
                                Key::MirrorPassword, Key::MirrorTls,    Key::MirrorCaFile,
                                Key::MirrorCertFile, Key::MirrorKeyFile};

// The stock server of the section of `k`. The mirror's account and TLS settings default to
// `base`'s; its time-outs are always `base`'s.
StockServer read_stock(Reader& r, const StockKeys& k, const StockServer* base) {
    const char* section = setting(k.host).section;
    StockServer s;
    if (base != nullptr)
        s = *base;
    s.host = r.text(k.host);
    s.port = r.number(k.port);
    if (base == nullptr) {
        s.user = r.text(k.user);
        s.password = r.text(k.password);
        s.connect_timeout = r.number(Key::StockConnectTimeout);
        s.read_timeout = r.number(Key::StockReadTimeout);
        s.write_timeout = r.number(Key::StockWriteTimeout);
    } else {
        s.user = r.text_or(k.user, s.user);
        s.password = r.text_or(k.password, s.password);
    }
    // A mode that is no longer offered gets its own answer, not only the list of choices.
    if (r.given(k.tls) == QLatin1StringView("verify-ca"))
        r.fail(QStringLiteral("%1[%2] tls = verify-ca is not accepted: in that mode the client "
                              "library sends the login to a server that strips TLS from its "
                              "greeting; use tls = verify-full (ca_file, and host as the "
                              "server's certificate names it)")
                   .arg(r.where(k.tls), section));
    if (const QString tls = r.choice(k.tls); !tls.isEmpty())
        s.tls = mode_named(kStockTlsNames, tls);
    s.ca_file = r.text_or(k.ca_file, s.ca_file);
    s.cert_file = r.text_or(k.cert_file, s.cert_file);
    s.key_file = r.text_or(k.key_file, s.key_file);
    if (s.tls == StockTls::VerifyFull && s.ca_file.isEmpty())
        r.fail(QStringLiteral("[%1] tls = verify-full needs ca_file").arg(section));
    if (s.cert_file.isEmpty() != s.key_file.isEmpty())
        r.fail(QStringLiteral("[%1] cert_file and key_file go together").arg(section));
    return s;
}

// The driver is loaded into the program: only root may have put it where it is found
// (driver_file.h).
void check_driver(const Reader& r, const QString& driver) {
    try {
        // Called only for its exception; the result is dropped. The error is thrown again through
        // the Reader so that it names the settings file.
        driver_library(driver);
    } catch (const SettingsError& e) {
        r.fail(e.message());
    }
}

// The rules that join keys: the mirror's account, and every link verified when asked.
void check_links(const Reader& r, const Settings& s) {
    // A mirror on the main account's password over a link that can be stripped or listened to
    // would hand that password (or its challenge answer, for an offline attack) to whoever is
    // on the mirror's path, whatever the main link does.
    if (s.stock_mirror.password == s.stock.password && s.stock_mirror.tls != StockTls::VerifyFull)
        r.fail(QStringLiteral("[stock_mirror] uses the password of [stock] without tls = "
                              "verify-full; give the mirror its own account (user, password) or "
                              "set its tls = verify-full with ca_file"));
    if (!s.require_verified_tls)
        return;
    QStringList weak;
    if (s.stock.tls != StockTls::VerifyFull)
        weak << QStringLiteral("[stock] tls is not verify-full");
    if (s.stock_mirror.tls != StockTls::VerifyFull)
        weak << QStringLiteral("[stock_mirror] tls is not verify-full");
    if (s.production.encryption != Encryption::Require)
        weak << QStringLiteral("[production] encryption is not require");
    if (!weak.isEmpty())
        r.fail(QStringLiteral("[security] require_verified_tls = on, but %1")
                   .arg(weak.join(QStringLiteral("; "))));
}

} // namespace

StockTls stock_tls_named(const QString& name) {
    return mode_named(kStockTlsNames, name);
}

Encryption encryption_named(const QString& name) {
    return mode_named(kEncryptionNames, name);
}

Engine engine_named(const QString& name) {
    return mode_named(kEngineNames, name);
}

// Returns the fault as text, "" when there is none, so the caller can add the file name. It names
// the key and not the value, which may be a password. Only the closing brace matters: "a}b" is
// refused, "a{b" passes.
QString odbc_value_fault(const QString& key, const QString& value) {
    if (!value.contains(u'}'))
        return {};
    return QStringLiteral("[production] %1 contains '}', which cannot be placed in an ODBC "
                          "connection string")
        .arg(key);
}

QStringList settings_candidates(const QString& program_dir) {
    const QString name = QString::fromLatin1(kSettingsFileName);
    QStringList places;
    places << QDir::toNativeSeparators(QDir(program_dir).absoluteFilePath(name));
    const QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    if (!config.isEmpty())
        places << QDir::toNativeSeparators(QDir(config).absoluteFilePath(name));
    return places;
}

Settings load_settings(const QString& program_dir) {
    const QStringList places = settings_candidates(program_dir);
    // The first file that exists decides. If it is faulty its error ends the load, and the next
    // place is not tried.
    for (const QString& place : places)
        if (path_exists(place))
            return load_settings_file(place);
    throw SettingsError(
        QStringLiteral("No settings file %1 found; looked for %2")
            .arg(QString::fromLatin1(kSettingsFileName), places.join(QStringLiteral(" and "))));
}

Settings load_settings_file(const QString& path) {
    const QString file = QDir::toNativeSeparators(QFileInfo(path).absoluteFilePath());
    Reader r(file, parse_ini(read_private_file(file), file));

    Settings s;
    s.file = file;
    s.stock = read_stock(r, kStockKeys, nullptr);
    s.lock_timeout = r.number(Key::StockLockTimeout);
    s.stock_mirror = read_stock(r, kMirrorKeys, &s.stock);

    ProductionServer& p = s.production;
    p.freetds_section = r.text(Key::ProductionFreetdsSection);
    p.server = p.freetds_section.isEmpty() ? r.text(Key::ProductionServer)
                                           : r.given(Key::ProductionServer);
    p.port = r.number(Key::ProductionPort);
    p.user = r.text(Key::ProductionUser);
    p.password = r.text(Key::ProductionPassword);
    p.catalog = r.text(Key::ProductionCatalog);
    p.workstation_id = r.text_or(Key::ProductionWorkstationId, QSysInfo::machineHostName());
    p.driver = r.text(Key::ProductionDriver);
    p.encryption = encryption_named(r.choice(Key::ProductionEncryption));
    p.ca_file = r.text(Key::ProductionCaFile);
    p.connect_timeout = r.number(Key::ProductionConnectTimeout);
    p.query_timeout = r.number(Key::ProductionQueryTimeout);

    s.text_lookups = r.on(Key::SyncTextLookups);
    s.journal_days = r.number(Key::SyncJournalDays);
    s.engine = engine_named(r.choice(Key::SyncEngine));
    s.require_verified_tls = r.on(Key::SecurityRequireVerifiedTls);
    r.check_missing();
    if (!p.freetds_section.isEmpty() && !is_freetds(p.driver))
        r.fail(QStringLiteral("[production] freetds_section needs the FreeTDS driver"));
    if (!p.freetds_section.isEmpty() && p.encryption != Encryption::Require)
        r.fail(QStringLiteral("[production] freetds_section needs encryption = require"));
    if (!p.ca_file.isEmpty() && (!is_freetds(p.driver) || !p.freetds_section.isEmpty()))
        r.fail(QStringLiteral("[production] ca_file is for FreeTDS without freetds_section (a "
                              "section gives its own ca file)"));

    const std::pair<Key, const QString*> odbc_values[] = {
        {Key::ProductionServer, &p.server},
        {Key::ProductionUser, &p.user},
        {Key::ProductionPassword, &p.password},
        {Key::ProductionCatalog, &p.catalog},
        {Key::ProductionWorkstationId, &p.workstation_id},
        {Key::ProductionDriver, &p.driver},
        {Key::ProductionFreetdsSection, &p.freetds_section},
    };
    for (const auto& [key, value] : odbc_values)
        if (const QString fault = odbc_value_fault(QString::fromLatin1(setting(key).key), *value);
            !fault.isEmpty())
            r.fail(fault);
    check_links(r, s);
    check_driver(r, p.driver);
    return s;
}

} // namespace hcs::db
