// Reading actualiza_hcs.ini: where it is looked for, which files are refused and why, the
// defaults. Files are written into temporary folders; no server is needed.

#include "checks.h"
#include "db/db_error.h"
#include "db/settings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSysInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <optional>
#include <sys/stat.h>
#include <tuple>
#include <vector>

namespace hcs::db {
namespace {

constexpr const char* kStockPassword = "pw-Stock-1";
constexpr const char* kProdPassword = "pw-Prod-2";

// One line of a settings file: group, key and the value as written (quotes included).
using Entry = std::tuple<QString, QString, QString>;
using Entries = std::vector<Entry>;

Entries complete() {
    return {
        {"stock", "host", "stock.local"},          {"stock", "user", "app"},
        {"stock", "password", kStockPassword},     {"stock_mirror", "host", "mirror.local"},
        {"production", "server", "prod.local"},    {"production", "user", "reader"},
        {"production", "password", kProdPassword}, {"production", "catalog", "PRODUCCIONNORVELO"},
    };
}

// `entries` with `group`/`key` set to `value` (added when absent), or removed for nullopt.
Entries with(Entries entries, const QString& group, const QString& key,
             const std::optional<QString>& value) {
    auto it = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) {
        return std::get<0>(e) == group && std::get<1>(e) == key;
    });
    if (it != entries.end())
        entries.erase(it);
    if (value)
        entries.emplace_back(group, key, *value);
    return entries;
}

QByteArray render(const Entries& entries) {
    QByteArray out;
    for (const char* group : {"stock", "stock_mirror", "production"}) {
        out += QByteArray("[") + group + "]\n";
        for (const auto& [g, key, value] : entries)
            if (g == QLatin1StringView(group))
                out += (key + QStringLiteral(" = ") + value + u'\n').toUtf8();
    }
    return out;
}

QString write_file(const QString& dir, const QByteArray& text, mode_t mode = 0600) {
    const QString path = QDir(dir).filePath(QString::fromLatin1(kSettingsFileName));
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(text) != text.size())
        ADD_FAILURE() << "cannot write " << path.toStdString();
    f.close();
    ::chmod(QFile::encodeName(path).constData(), mode);
    return path;
}

// The SettingsError message of loading `path`; "" when it loads. No message holds a password.
QString load_error(const QString& path) {
    try {
        load_settings_file(path);
    } catch (const SettingsError& e) {
        EXPECT_FALSE(e.message().contains(QLatin1StringView(kStockPassword))) << e.what();
        EXPECT_FALSE(e.message().contains(QLatin1StringView(kProdPassword))) << e.what();
        return e.message();
    }
    return {};
}

// The per-user configuration folder is pointed at a temporary folder for each test.
class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_xdg_ = qgetenv("XDG_CONFIG_HOME");
        had_xdg_ = qEnvironmentVariableIsSet("XDG_CONFIG_HOME");
        qputenv("XDG_CONFIG_HOME", config_dir_.path().toLocal8Bit());
    }
    void TearDown() override {
        if (had_xdg_)
            qputenv("XDG_CONFIG_HOME", saved_xdg_);
        else
            qunsetenv("XDG_CONFIG_HOME");
    }

    // Each call writes a new file in a folder of its own: QSettings keeps what it read of a
    // path for the process and reads it again only when the file's size or time has changed,
    // which two quick writes of the same length do not show.
    QString file(const Entries& entries = complete(), mode_t mode = 0600) {
        const QString dir = QDir(program_dir_.path()).filePath(QString::number(++files_));
        QDir().mkpath(dir);
        return write_file(dir, render(entries), mode);
    }

    QTemporaryDir program_dir_;
    QTemporaryDir config_dir_;
    QByteArray saved_xdg_;
    bool had_xdg_ = false;
    int files_ = 0;
};

TEST_F(SettingsTest, DefaultsApplied) {
    const QString path = file();
    const Settings s = load_settings_file(path);
    EXPECT_EQ(s.file, path);
    EXPECT_EQ(s.stock.host, u"stock.local");
    EXPECT_EQ(s.stock.port, 3306);
    EXPECT_EQ(s.stock.user, u"app");
    EXPECT_EQ(s.stock.password, QLatin1StringView(kStockPassword));
    EXPECT_EQ(s.stock.connect_timeout, 15);
    EXPECT_EQ(s.stock.read_timeout, 60);
    EXPECT_EQ(s.stock.write_timeout, 60);
    // The mirror is the same account on its own server.
    EXPECT_EQ(s.stock_mirror.host, u"mirror.local");
    EXPECT_EQ(s.stock_mirror.port, 3306);
    EXPECT_EQ(s.stock_mirror.user, u"app");
    EXPECT_EQ(s.stock_mirror.password, QLatin1StringView(kStockPassword));
    EXPECT_EQ(s.stock_mirror.read_timeout, 60);
    const ProductionServer& p = s.production;
    EXPECT_EQ(p.server, u"prod.local");
    EXPECT_EQ(p.port, 1433);
    EXPECT_EQ(p.user, u"reader");
    EXPECT_EQ(p.password, QLatin1StringView(kProdPassword));
    EXPECT_EQ(p.catalog, u"PRODUCCIONNORVELO");
    EXPECT_EQ(p.workstation_id, QSysInfo::machineHostName());
    EXPECT_EQ(p.driver, u"FreeTDS");
    EXPECT_EQ(p.encryption, Encryption::Off);
    EXPECT_EQ(p.connect_timeout, 15);
    EXPECT_EQ(p.query_timeout, 60);
}

TEST_F(SettingsTest, EveryKeyIsRead) {
    Entries e = complete();
    const Entry extra[] = {
        {"stock", "port", "3307"},
        {"stock", "connect_timeout", "5"},
        {"stock", "read_timeout", "30"},
        {"stock", "write_timeout", "20"},
        {"stock_mirror", "port", "3308"},
        {"production", "port", "1434"},
        {"production", "workstation_id", "ARCHIVO-01"},
        {"production", "driver", "\"ODBC Driver 18 for SQL Server\""},
        {"production", "encryption", "require"},
        {"production", "connect_timeout", "7"},
        {"production", "query_timeout", "90"},
    };
    for (const auto& [g, k, v] : extra)
        e = with(e, g, k, v);
    const Settings s = load_settings_file(file(e));
    EXPECT_EQ(s.stock.port, 3307);
    EXPECT_EQ(s.stock.connect_timeout, 5);
    EXPECT_EQ(s.stock.read_timeout, 30);
    EXPECT_EQ(s.stock.write_timeout, 20);
    EXPECT_EQ(s.stock_mirror.port, 3308);
    EXPECT_EQ(s.stock_mirror.connect_timeout, 5);
    EXPECT_EQ(s.stock_mirror.write_timeout, 20);
    EXPECT_EQ(s.production.port, 1434);
    EXPECT_EQ(s.production.workstation_id, u"ARCHIVO-01");
    EXPECT_EQ(s.production.driver, u"ODBC Driver 18 for SQL Server");
    EXPECT_EQ(s.production.encryption, Encryption::Require);
    EXPECT_EQ(s.production.connect_timeout, 7);
    EXPECT_EQ(s.production.query_timeout, 90);

    for (const auto& [text, value] :
         {std::pair{"off", Encryption::Off}, std::pair{"request", Encryption::Request},
          std::pair{"Require", Encryption::Require}}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(load_settings_file(
                      file(with(complete(), "production", "encryption", QString::fromLatin1(text))))
                      .production.encryption,
                  value);
    }
}

// The example file loads, and the defaults it shows commented out are the program's.
TEST_F(SettingsTest, ExampleFileShowsTheDefaults) {
    QFile example(QFileInfo(QStringLiteral(__FILE__))
                      .dir()
                      .filePath(QStringLiteral("../../actualiza_hcs.ini.example")));
    ASSERT_TRUE(example.open(QIODevice::ReadOnly)) << example.fileName().toStdString();
    const QByteArray text = example.readAll();
    const Settings shown = load_settings_file(write_file(program_dir_.path(), text));

    QString all = QString::fromUtf8(text);
    all.replace(QRegularExpression(QStringLiteral("(?m)^;(\\w+ = )")), QStringLiteral("\\1"));
    const Settings every = load_settings_file(write_file(config_dir_.path(), all.toUtf8()));

    EXPECT_EQ(every.stock.port, shown.stock.port);
    EXPECT_EQ(every.stock.connect_timeout, shown.stock.connect_timeout);
    EXPECT_EQ(every.stock.read_timeout, shown.stock.read_timeout);
    EXPECT_EQ(every.stock.write_timeout, shown.stock.write_timeout);
    EXPECT_EQ(every.stock_mirror.port, shown.stock_mirror.port);
    EXPECT_EQ(every.production.port, shown.production.port);
    EXPECT_EQ(every.production.driver, shown.production.driver);
    EXPECT_EQ(every.production.encryption, shown.production.encryption);
    EXPECT_EQ(every.production.connect_timeout, shown.production.connect_timeout);
    EXPECT_EQ(every.production.query_timeout, shown.production.query_timeout);
    EXPECT_EQ(every.production.workstation_id, u"ARCHIVO-01");
}

TEST_F(SettingsTest, LookupOrder) {
    const QString in_program =
        QDir(program_dir_.path()).filePath(QStringLiteral("actualiza_hcs.ini"));
    const QString in_config =
        QDir(config_dir_.path()).filePath(QStringLiteral("actualiza_hcs.ini"));
    EXPECT_EQ(settings_candidates(program_dir_.path()), (QStringList{in_program, in_config}));

    const struct {
        const char* name;
        bool program, config;
        QString used; // "" when none is found
    } cases[] = {
        {"program folder first", true, true, in_program},
        {"then the configuration folder", false, true, in_config},
        {"neither", false, false, QString()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(in_program);
        QFile::remove(in_config);
        if (c.program)
            write_file(program_dir_.path(), render(with(complete(), "stock", "host", "p")));
        if (c.config)
            write_file(config_dir_.path(), render(with(complete(), "stock", "host", "c")));
        if (!c.used.isEmpty()) {
            const Settings s = load_settings(program_dir_.path());
            EXPECT_EQ(s.file, c.used);
            EXPECT_EQ(s.stock.host, c.program ? u"p" : u"c");
            continue;
        }
        try {
            load_settings(program_dir_.path());
            ADD_FAILURE() << "no SettingsError";
        } catch (const SettingsError& e) {
            EXPECT_EQ(e.message(), QStringLiteral("No settings file actualiza_hcs.ini found; "
                                                  "looked for %1 and %2")
                                       .arg(in_program, in_config));
        }
    }
}

TEST_F(SettingsTest, FileReadableByOthersIsRefused) {
    const struct {
        mode_t mode;
        bool refused;
    } cases[] = {{0644, true}, {0640, true},  {0604, true},
                 {0660, true}, {0600, false}, {0400, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::oct << c.mode);
        const QString path = file(complete(), c.mode);
        const QString e = load_error(path);
        if (c.refused)
            EXPECT_EQ(e, QStringLiteral("Settings file %1 holds passwords but may be read by "
                                        "other users (mode %2); make it private with: chmod 600 %1")
                             .arg(path, QString::number(c.mode, 8).rightJustified(4, u'0')));
        else
            EXPECT_EQ(e, QString());
    }
}

TEST_F(SettingsTest, FaultsAreNamed) {
    const Entries none;
    const struct {
        const char* name;
        Entries entries;
        QString fault; // what follows "Settings file <path>: "
    } cases[] = {
        {"one missing", with(complete(), "stock", "password", std::nullopt),
         "missing or empty: [stock] password"},
        {"empty is missing", with(complete(), "production", "catalog", ""),
         "missing or empty: [production] catalog"},
        {"every required key", none,
         "missing or empty: [stock] host, [stock] user, [stock] password, [stock_mirror] host, "
         "[production] server, [production] user, [production] password, [production] catalog"},
        {"port not a number", with(complete(), "stock", "port", "33o6"),
         "[stock] port must be a whole number from 1 to 65535, not '33o6'"},
        {"port out of range", with(complete(), "stock_mirror", "port", "70000"),
         "[stock_mirror] port must be a whole number from 1 to 65535, not '70000'"},
        {"time-out zero", with(complete(), "production", "query_timeout", "0"),
         "[production] query_timeout must be a whole number from 1 to 86400, not '0'"},
        {"bad encryption", with(complete(), "production", "encryption", "yes"),
         "[production] encryption must be off, request or require, not 'yes'"},
        {"unquoted comma", with(complete(), "stock", "password", "pw-Stock-1,x"),
         "[stock] password holds a comma; write the value in double quotes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = file(c.entries);
        EXPECT_EQ(load_error(path), QStringLiteral("Settings file %1: %2").arg(path, c.fault));
    }
}

TEST_F(SettingsTest, BraceInAProductionValueIsRefused) {
    for (const char* key : {"server", "user", "password", "catalog", "workstation_id", "driver"}) {
        SCOPED_TRACE(key);
        const QString value = QStringLiteral("pw-Prod-2}x");
        const QString path = file(with(complete(), "production", key, value));
        EXPECT_EQ(load_error(path),
                  QStringLiteral("Settings file %1: [production] %2 contains '}', which cannot be "
                                 "placed in an ODBC connection string")
                      .arg(path, QLatin1StringView(key)));
    }
    // Outside [production] nothing goes into a connection string.
    EXPECT_EQ(load_settings_file(file(with(complete(), "stock", "password", "a}b"))).stock.password,
              u"a}b");
}

TEST_F(SettingsTest, QuotedValuesAreReadVerbatim) {
    const struct {
        const char* written;
        QString value;
    } cases[] = {
        {R"("se;cr,et")", QStringLiteral("se;cr,et")},
        {R"("s3cr;t,pa\\ss\"x")", QStringLiteral("s3cr;t,pa\\ss\"x")}, // the example file's
        {R"(un\\quoted)", QStringLiteral("un\\quoted")},
        {R"(" padded ")", QStringLiteral(" padded ")},
        {"Ñandú€", QStringLiteral("Ñandú€")},
        {"@at", QStringLiteral("@at")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.written);
        const Settings s = load_settings_file(
            file(with(complete(), "stock", "password", QString::fromUtf8(c.written))));
        EXPECT_EQ(s.stock.password, c.value);
    }
}

} // namespace
} // namespace hcs::db
