#include "settings.h"

#include "db_error.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>
#include <QSysInfo>
#include <QVariant>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

namespace hcs::db {

namespace {

constexpr int kMaxTimeout = 86400; // seconds; a day is more than any server needs

// Reads the keys of one settings file. Every fault is a SettingsError that names the file and
// the key, and never a password's value.
class Reader {
public:
    explicit Reader(const QString& path) : path_(path), ini_(path, QSettings::IniFormat) {}

    QSettings::Status status() const { return ini_.status(); }

    // The value of `group`/`key` as written, "" when absent.
    QString text(const char* group, const char* key) {
        const QVariant v = ini_.value(QStringLiteral("%1/%2").arg(group, key));
        // An unquoted comma makes QSettings split the value into a list; joining it again
        // would not give back what was written (spaces around the commas are lost).
        if (v.typeId() == QMetaType::QStringList)
            fail(QStringLiteral("[%1] %2 holds a comma; write the value in double quotes")
                     .arg(group, key));
        return v.toString();
    }

    QString required(const char* group, const char* key) {
        QString v = text(group, key);
        if (v.isEmpty())
            missing_ << QStringLiteral("[%1] %2").arg(group, key);
        return v;
    }

    QString optional(const char* group, const char* key, const QString& fallback) {
        QString v = text(group, key);
        return v.isEmpty() ? fallback : v;
    }

    int number(const char* group, const char* key, int fallback, int low, int high) {
        const QString v = text(group, key).trimmed();
        if (v.isEmpty())
            return fallback;
        bool ok = false;
        const int n = v.toInt(&ok);
        if (!ok || n < low || n > high)
            fail(QStringLiteral("[%1] %2 must be a whole number from %3 to %4, not '%5'")
                     .arg(group, key)
                     .arg(low)
                     .arg(high)
                     .arg(v));
        return n;
    }

    Encryption encryption(const char* group, const char* key) {
        const QString v = text(group, key).trimmed().toLower();
        if (v.isEmpty() || v == u"off")
            return Encryption::Off;
        if (v == u"request")
            return Encryption::Request;
        if (v == u"require")
            return Encryption::Require;
        fail(QStringLiteral("[%1] %2 must be off, request or require, not '%3'")
                 .arg(group, key, text(group, key)));
    }

    // Reports every required key found missing, together.
    void check_missing() const {
        if (!missing_.isEmpty())
            fail(QStringLiteral("missing or empty: %1").arg(missing_.join(QStringLiteral(", "))));
    }

    [[noreturn]] void fail(const QString& what) const {
        throw SettingsError(QStringLiteral("Settings file %1: %2").arg(path_, what));
    }

private:
    QString path_;
    QSettings ini_;
    QStringList missing_;
};

// Every [production] value goes braced into an ODBC connection string, where `}` would end
// the value early and let the rest be read as further keywords.
void check_odbc_values(const Reader& r, const ProductionServer& p) {
    const std::pair<const char*, const QString*> values[] = {
        {"server", &p.server},
        {"user", &p.user},
        {"password", &p.password},
        {"catalog", &p.catalog},
        {"workstation_id", &p.workstation_id},
        {"driver", &p.driver},
    };
    for (const auto& [key, value] : values)
        if (value->contains(u'}'))
            r.fail(QStringLiteral("[production] %1 contains '}', which cannot be placed in an "
                                  "ODBC connection string")
                       .arg(QLatin1StringView(key)));
}

void check_private(const QString& path) {
#ifdef Q_OS_UNIX
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) == 0 && (st.st_mode & 077) != 0)
        throw SettingsError(
            QStringLiteral("Settings file %1 holds passwords but may be read by other users "
                           "(mode %2); make it private with: chmod 600 %1")
                .arg(path)
                .arg(st.st_mode & 0777, 4, 8, QLatin1Char('0')));
#else
    Q_UNUSED(path);
#endif
}

StockServer read_stock(Reader& r, const char* group) {
    StockServer s;
    s.host = r.required(group, "host");
    s.port = r.number(group, "port", 3306, 1, 65535);
    return s;
}

} // namespace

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
        if (QFileInfo(place).isFile())
            return load_settings_file(place);
    throw SettingsError(
        QStringLiteral("No settings file %1 found; looked for %2")
            .arg(QString::fromLatin1(kSettingsFileName), places.join(QStringLiteral(" and "))));
}

Settings load_settings_file(const QString& path) {
    const QString file = QFileInfo(path).absoluteFilePath();
    {
        QFile probe(file);
        if (!probe.open(QIODevice::ReadOnly))
            throw SettingsError(
                QStringLiteral("Cannot read settings file %1: %2").arg(file, probe.errorString()));
    }
    check_private(file);

    Reader r(file);
    if (r.status() != QSettings::NoError)
        r.fail(QStringLiteral("not a readable INI file"));

    Settings s;
    s.file = file;

    s.stock = read_stock(r, "stock");
    s.stock.user = r.required("stock", "user");
    s.stock.password = r.required("stock", "password");
    s.stock.connect_timeout = r.number("stock", "connect_timeout", 15, 1, kMaxTimeout);
    s.stock.read_timeout = r.number("stock", "read_timeout", 60, 1, kMaxTimeout);
    s.stock.write_timeout = r.number("stock", "write_timeout", 60, 1, kMaxTimeout);
    s.stock.lock_timeout =
        r.number("stock", "lock_timeout", StockServer{}.lock_timeout, 0, kMaxTimeout);

    // The mirror is the same account on another server.
    const StockServer mirror = read_stock(r, "stock_mirror");
    s.stock_mirror = s.stock;
    s.stock_mirror.host = mirror.host;
    s.stock_mirror.port = mirror.port;

    ProductionServer& p = s.production;
    p.server = r.required("production", "server");
    p.port = r.number("production", "port", 1433, 1, 65535);
    p.user = r.required("production", "user");
    p.password = r.required("production", "password");
    p.catalog = r.required("production", "catalog");
    p.workstation_id = r.optional("production", "workstation_id", QSysInfo::machineHostName());
    p.driver = r.optional("production", "driver", p.driver);
    p.encryption = r.encryption("production", "encryption");
    p.connect_timeout = r.number("production", "connect_timeout", 15, 1, kMaxTimeout);
    p.query_timeout = r.number("production", "query_timeout", 60, 1, kMaxTimeout);

    r.check_missing();
    check_odbc_values(r, p);
    return s;
}

} // namespace hcs::db
