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

namespace hcs::db {

namespace {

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
            if (find_setting(e.section, e.key) == nullptr) {
                QStringList keys;
                for (const SettingKey& row : settings_keys())
                    if (e.section == QLatin1StringView(row.section))
                        keys << QString::fromLatin1(row.key);
                const QString near = closest_name(e.key, keys);
                fail(QStringLiteral("line %1: `%2`: unknown key in [%3]%4")
                         .arg(e.line)
                         .arg(e.key, e.section,
                              near.isEmpty() ? QString()
                                             : QStringLiteral("; did you mean `%1`?").arg(near)));
            }
            values_.insert(e.section + u'/' + e.key, e);
        }
    }

    // The value of `section`/`key` as written, or the table's default when absent or empty
    // ("" for a key without one).
    QString text(const char* section, const char* key) {
        const SettingKey& row = this->row(section, key);
        const QString v = given(section, key);
        if (!v.isEmpty())
            return v;
        if (row.need == KeyDefault::Required)
            missing_ << QStringLiteral("[%1] %2").arg(section, key);
        if (row.need == KeyDefault::Value)
            return QString::fromLatin1(row.fallback);
        return {};
    }

    // The value as written, "" when absent.
    QString given(const char* section, const char* key) const {
        return values_.value(QLatin1StringView(section) + u'/' + QLatin1StringView(key)).value;
    }

    // The value, or `inherited` when absent or empty.
    QString text_or(const char* section, const char* key, const QString& inherited) {
        const QString v = text(section, key);
        return v.isEmpty() ? inherited : v;
    }

    // The number, in the table's range; `inherited` for a key without a value or default.
    int number(const char* section, const char* key, int inherited = 0) {
        const SettingKey& row = this->row(section, key);
        const QString v = text(section, key);
        if (v.isEmpty())
            return inherited;
        bool ok = false;
        const int n = v.toInt(&ok);
        if (!ok || n < row.low || n > row.high)
            fail(QStringLiteral("%1[%2] %3 must be a whole number from %4 to %5, not '%6'")
                     .arg(where(section, key), section, key)
                     .arg(row.low)
                     .arg(row.high)
                     .arg(v));
        return n;
    }

    // The index of the value among the table's choices (written exactly so), or `inherited`.
    int choice(const char* section, const char* key, int inherited = 0) {
        const SettingKey& row = this->row(section, key);
        const QString v = text(section, key);
        if (v.isEmpty())
            return inherited;
        QStringList all = choices_of(row);
        if (const qsizetype i = all.indexOf(v); i >= 0)
            return static_cast<int>(i);
        QString hint;
        if (const QString near = closest_name(v, all); !near.isEmpty())
            hint = QStringLiteral("; did you mean '%1'?").arg(near);
        const QString last = all.takeLast();
        fail(QStringLiteral("%1[%2] %3 must be %4 or %5, not '%6'%7")
                 .arg(where(section, key), section, key, all.join(QStringLiteral(", ")), last, v,
                      hint));
    }

    // "line N: " for a key the file gives, "" otherwise.
    QString where(const char* section, const char* key) const {
        const auto it = values_.find(QLatin1StringView(section) + u'/' + QLatin1StringView(key));
        return it == values_.end() ? QString() : QStringLiteral("line %1: ").arg(it->line);
    }

    // Reports every required key found missing, together.
    void check_missing() const {
        if (!missing_.isEmpty())
            fail(QStringLiteral("missing or empty: %1").arg(missing_.join(QStringLiteral(", "))));
    }

    [[noreturn]] void fail(const QString& what) const { fail_file(file_, what); }

private:
    const SettingKey& row(const char* section, const char* key) const {
        const SettingKey* r = find_setting(QString::fromLatin1(section), QString::fromLatin1(key));
        Q_ASSERT(r != nullptr); // the loader reads only keys of the table
        return *r;
    }

    QString file_;
    QHash<QString, IniEntry> values_;
    QStringList missing_;
};

// The stock server of `section`. The mirror's account and TLS settings default to `base`'s.
StockServer read_stock(Reader& r, const char* section, const StockServer* base) {
    StockServer s;
    if (base != nullptr)
        s = *base;
    s.host = r.text(section, "host");
    s.port = r.number(section, "port");
    if (base == nullptr) {
        s.user = r.text(section, "user");
        s.password = r.text(section, "password");
        s.connect_timeout = r.number(section, "connect_timeout");
        s.read_timeout = r.number(section, "read_timeout");
        s.write_timeout = r.number(section, "write_timeout");
    } else {
        s.user = r.text_or(section, "user", s.user);
        s.password = r.text_or(section, "password", s.password);
    }
    // A mode that is no longer offered gets its own answer, not only the list of choices.
    if (r.given(section, "tls") == QLatin1StringView("verify-ca"))
        r.fail(QStringLiteral("%1[%2] tls = verify-ca is not accepted: in that mode the client "
                              "library sends the login to a server that strips TLS from its "
                              "greeting; use tls = verify-full (ca_file, and host as the "
                              "server's certificate names it)")
                   .arg(r.where(section, "tls"), section));
    s.tls = static_cast<StockTls>(r.choice(section, "tls", static_cast<int>(s.tls)));
    s.ca_file = r.text_or(section, "ca_file", s.ca_file);
    s.cert_file = r.text_or(section, "cert_file", s.cert_file);
    s.key_file = r.text_or(section, "key_file", s.key_file);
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
    s.stock = read_stock(r, "stock", nullptr);
    s.lock_timeout = r.number("stock", "lock_timeout");
    s.stock_mirror = read_stock(r, "stock_mirror", &s.stock);

    ProductionServer& p = s.production;
    p.freetds_section = r.text("production", "freetds_section");
    p.server = p.freetds_section.isEmpty() ? r.text("production", "server")
                                           : r.given("production", "server");
    p.port = r.number("production", "port");
    p.user = r.text("production", "user");
    p.password = r.text("production", "password");
    p.catalog = r.text("production", "catalog");
    p.workstation_id = r.text_or("production", "workstation_id", QSysInfo::machineHostName());
    p.driver = r.text("production", "driver");
    p.encryption = static_cast<Encryption>(r.choice("production", "encryption"));
    p.ca_file = r.text("production", "ca_file");
    p.connect_timeout = r.number("production", "connect_timeout");
    p.query_timeout = r.number("production", "query_timeout");

    s.text_lookups = r.choice("sync", "text_lookups") == 1;
    s.journal_days = r.number("sync", "journal_days");
    s.require_verified_tls = r.choice("security", "require_verified_tls") == 1;
    r.check_missing();
    if (!p.freetds_section.isEmpty() && !is_freetds(p.driver))
        r.fail(QStringLiteral("[production] freetds_section needs the FreeTDS driver"));
    if (!p.freetds_section.isEmpty() && p.encryption != Encryption::Require)
        r.fail(QStringLiteral("[production] freetds_section needs encryption = require"));
    if (!p.ca_file.isEmpty() && (!is_freetds(p.driver) || !p.freetds_section.isEmpty()))
        r.fail(QStringLiteral("[production] ca_file is for FreeTDS without freetds_section (a "
                              "section gives its own ca file)"));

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
    check_links(r, s);
    check_driver(r, p.driver);
    return s;
}

} // namespace hcs::db
