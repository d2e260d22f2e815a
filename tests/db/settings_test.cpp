// Reading actualiza_hcs.ini: where it is looked for, which files are refused and why, the
// defaults. Files are written into temporary folders; no server is needed.

#include "checks.h"
#include "db/db_error.h"
#include "db/driver_file.h"
#include "db/settings.h"
#include "db/settings_keys.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSet>
#include <QSysInfo>
#include <QTemporaryDir>
#include <atomic>
#include <gtest/gtest.h>
#include <optional>
#include <sys/stat.h>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace hcs::db {
namespace {

// The three passwords differ from one another so that a mix-up between servers shows, and so that
// the mirror does not count as sharing the main account's password. load_error() searches messages
// for them, so no expected fault text may contain one.
constexpr const char* kStockPassword = "pw-Stock-1";
constexpr const char* kProdPassword = "pw-Prod-2";
constexpr const char* kMirrorPassword = "pw-Mirror-3";

// One line of a settings file: group, key and the value as written (quotes included).
using Entry = std::tuple<QString, QString, QString>;
using Entries = std::vector<Entry>;

Entries complete() {
    return {
        {"stock", "host", "stock.local"},          {"stock", "user", "app"},
        {"stock", "password", kStockPassword},     {"stock_mirror", "host", "mirror.local"},
        {"stock_mirror", "user", "mirror_app"},    {"stock_mirror", "password", kMirrorPassword},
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
    // An empty string is still a value and writes "key = " with nothing after it; only nullopt
    // leaves the key out. The tests use both, as the loader must treat an empty required key like
    // a missing one.
    if (value)
        entries.emplace_back(group, key, *value);
    return entries;
}

QByteArray render(const Entries& entries) {
    QByteArray out;
    // All five headings are written, in this order, even when a section has no entries, which
    // keeps the line count predictable. An entry whose group is not in this list would be dropped
    // without notice, so tests of unknown sections append their text to the rendered bytes
    // instead.
    for (const char* group : {"stock", "stock_mirror", "production", "sync", "security"}) {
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
    // ADD_FAILURE is used because the ASSERT macros return without a value and so cannot stand in
    // a function that returns a path.
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(text) != text.size())
        ADD_FAILURE() << "cannot write " << path.toStdString();
    // Closing flushes the buffered text before the file is loaded. The mode is then set by chmod,
    // since the one a new file gets depends on the umask and the loader refuses a file that others
    // may read.
    f.close();
    ::chmod(QFile::encodeName(path).constData(), mode);
    return path;
}

// The SettingsError message of loading `path`; "" when it loads. No message holds a password.
QString load_error(const QString& path) {
    // Only a SettingsError is turned into text; another exception passes through and fails the
    // test. The password checks sit here so that every fault case that goes through this helper
    // also proves that its message keeps the passwords out.
    try {
        load_settings_file(path);
    } catch (const SettingsError& e) {
        EXPECT_FALSE(e.message().contains(QLatin1StringView(kStockPassword))) << e.what();
        EXPECT_FALSE(e.message().contains(QLatin1StringView(kProdPassword))) << e.what();
        EXPECT_FALSE(e.message().contains(QLatin1StringView(kMirrorPassword))) << e.what();
        return e.message();
    }
    return {};
}

// The per-user configuration folder is pointed at a temporary folder for each test.
class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_xdg_ = qgetenv("XDG_CONFIG_HOME");
        // An unset variable and an empty one both read as an empty byte array, so this flag is
        // what lets TearDown() put back the right one of the two.
        had_xdg_ = qEnvironmentVariableIsSet("XDG_CONFIG_HOME");
        qputenv("XDG_CONFIG_HOME", config_dir_.path().toLocal8Bit());
    }
    void TearDown() override {
        if (had_xdg_)
            qputenv("XDG_CONFIG_HOME", saved_xdg_);
        else
            qunsetenv("XDG_CONFIG_HOME");
    }

    // Each call writes a new file in a folder of its own, so that a failed test leaves every
    // file it wrote to be looked at.
    QString file(const Entries& entries = complete(), mode_t mode = 0600) {
        // The counter gives folders 1, 2 and so on below the program folder. They have to differ
        // because the file name is fixed, and a second call would otherwise overwrite the first
        // file.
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
    EXPECT_EQ(s.stock_mirror.host, u"mirror.local");
    EXPECT_EQ(s.stock_mirror.port, 3306);
    EXPECT_EQ(s.stock_mirror.user, u"mirror_app");
    EXPECT_EQ(s.stock_mirror.password, QLatin1StringView(kMirrorPassword));
    EXPECT_EQ(s.stock_mirror.read_timeout, 60);
    const ProductionServer& p = s.production;
    EXPECT_EQ(p.server, u"prod.local");
    EXPECT_EQ(p.port, 1433);
    EXPECT_EQ(p.user, u"reader");
    EXPECT_EQ(p.password, QLatin1StringView(kProdPassword));
    EXPECT_EQ(p.catalog, u"PRODUCCIONNORVELO");
    // This default is not a constant but the name of the machine, so the test asks Qt for the same
    // name instead of comparing with a literal.
    EXPECT_EQ(p.workstation_id, QSysInfo::machineHostName());
    EXPECT_EQ(p.driver, u"FreeTDS");
    EXPECT_EQ(p.encryption, Encryption::Request);
    EXPECT_EQ(p.freetds_section, QString());
    for (const StockServer* server : {&s.stock, &s.stock_mirror}) {
        EXPECT_EQ(server->tls, StockTls::Prefer);
        EXPECT_EQ(server->ca_file, QString());
        EXPECT_EQ(server->cert_file, QString());
        EXPECT_EQ(server->key_file, QString());
    }
    EXPECT_EQ(p.connect_timeout, 15);
    EXPECT_EQ(p.query_timeout, 60);
    EXPECT_TRUE(s.text_lookups);
    EXPECT_EQ(s.journal_days, 30);
    EXPECT_EQ(s.lock_timeout, 300);
    EXPECT_FALSE(s.require_verified_tls);

    // The table's defaults, which the loader applies, are those of the structs, which code that
    // builds a server by hand gets.
    const Settings built;
    // The literals above tie down the loader alone. Comparing with a default-built Settings makes
    // the test fail when a default is changed in the table but not in the struct, or the other way
    // round. Both stock servers are held against the one built stock server.
    const StockServer& b = built.stock;
    for (const StockServer* server : {&s.stock, &s.stock_mirror}) {
        EXPECT_EQ(server->port, b.port);
        EXPECT_EQ(server->connect_timeout, b.connect_timeout);
        EXPECT_EQ(server->read_timeout, b.read_timeout);
        EXPECT_EQ(server->write_timeout, b.write_timeout);
        EXPECT_EQ(server->tls, b.tls);
    }
    const ProductionServer& bp = built.production;
    EXPECT_EQ(p.port, bp.port);
    EXPECT_EQ(p.driver, bp.driver);
    EXPECT_EQ(p.encryption, bp.encryption);
    EXPECT_EQ(p.connect_timeout, bp.connect_timeout);
    EXPECT_EQ(p.query_timeout, bp.query_timeout);
    EXPECT_EQ(s.text_lookups, built.text_lookups);
    EXPECT_EQ(s.journal_days, built.journal_days);
    EXPECT_EQ(s.lock_timeout, built.lock_timeout);
    EXPECT_EQ(s.require_verified_tls, built.require_verified_tls);
}

TEST_F(SettingsTest, EveryKeyIsRead) {
    Entries e = complete();
    // Every value here differs from its default, so a key that the loader ignored would show as
    // the default. The set must also be valid as a whole: verify-full comes with a ca_file,
    // cert_file with key_file, freetds_section with encryption = require, and require_verified_tls
    // = on with links that are all verified. A lock_timeout of 0 is in range, unlike a
    // query_timeout of 0.
    const Entry extra[] = {
        {"stock", "port", "3307"},
        {"stock", "connect_timeout", "5"},
        {"stock", "read_timeout", "30"},
        {"stock", "write_timeout", "20"},
        {"stock_mirror", "port", "3308"},
        {"production", "port", "1434"},
        {"production", "workstation_id", "ARCHIVO-01"},
        {"production", "encryption", "require"},
        {"production", "freetds_section", "norvelo"},
        {"production", "connect_timeout", "7"},
        {"stock", "tls", "verify-full"},
        {"stock", "ca_file", "/etc/ssl/ca.pem"},
        {"stock", "cert_file", "/etc/ssl/client.pem"},
        {"stock", "key_file", "/etc/ssl/client.key"},
        {"production", "query_timeout", "90"},
        {"sync", "text_lookups", "off"},
        {"sync", "journal_days", "7"},
        {"stock", "lock_timeout", "0"},
        {"security", "require_verified_tls", "on"},
    };
    for (const auto& [g, k, v] : extra)
        e = with(e, g, k, v);
    // Without these two keys the mirror falls back to the account of [stock]. That is accepted
    // only because it also inherits verify-full; with a weaker mode the loader refuses a mirror
    // that uses the main password.
    e = with(with(e, "stock_mirror", "user", std::nullopt), "stock_mirror", "password",
             std::nullopt);
    const Settings s = load_settings_file(file(e));
    EXPECT_EQ(s.lock_timeout, 0);
    EXPECT_TRUE(s.require_verified_tls);
    EXPECT_EQ(s.stock.port, 3307);
    EXPECT_EQ(s.stock.connect_timeout, 5);
    EXPECT_EQ(s.stock.read_timeout, 30);
    EXPECT_EQ(s.stock.write_timeout, 20);
    EXPECT_EQ(s.stock_mirror.port, 3308);
    // The mirror section sets nothing but its host and port, so 5 and 20 here come from [stock];
    // the program's defaults would give 15 and 60.
    EXPECT_EQ(s.stock_mirror.connect_timeout, 5);
    EXPECT_EQ(s.stock_mirror.write_timeout, 20);
    EXPECT_EQ(s.production.port, 1434);
    EXPECT_EQ(s.production.workstation_id, u"ARCHIVO-01");
    EXPECT_EQ(s.production.encryption, Encryption::Require);
    EXPECT_EQ(s.production.freetds_section, u"norvelo");
    EXPECT_EQ(s.stock.tls, StockTls::VerifyFull);
    EXPECT_EQ(s.stock.ca_file, u"/etc/ssl/ca.pem");
    EXPECT_EQ(s.stock.cert_file, u"/etc/ssl/client.pem");
    EXPECT_EQ(s.stock.key_file, u"/etc/ssl/client.key");
    // The mirror takes the account and TLS settings of [stock] unless it names its own.
    EXPECT_EQ(s.stock_mirror.user, u"app");
    EXPECT_EQ(s.stock_mirror.password, QLatin1StringView(kStockPassword));
    EXPECT_EQ(s.stock_mirror.tls, StockTls::VerifyFull);
    EXPECT_EQ(s.stock_mirror.ca_file, u"/etc/ssl/ca.pem");
    EXPECT_EQ(s.stock_mirror.key_file, u"/etc/ssl/client.key");
    // These are laid over the entries of the first load. The mirror's tls = require would break
    // require_verified_tls, so that is switched off, and it is allowed only because the mirror now
    // has a password of its own. The password is written in quotes to show that they are removed.
    const Entry own[] = {
        {"stock_mirror", "user", "mirror_app"},
        {"stock_mirror", "password", "\"pw-Mirror-3\""},
        {"stock_mirror", "tls", "require"},
        {"stock_mirror", "ca_file", "/etc/ssl/mirror-ca.pem"},
        {"security", "require_verified_tls", "off"},
    };
    for (const auto& [g, k, v] : own)
        e = with(e, g, k, v);
    const Settings m = load_settings_file(file(e));
    EXPECT_EQ(m.stock_mirror.user, u"mirror_app");
    EXPECT_EQ(m.stock_mirror.password, u"pw-Mirror-3");
    EXPECT_EQ(m.stock_mirror.tls, StockTls::Require);
    EXPECT_EQ(m.stock_mirror.ca_file, u"/etc/ssl/mirror-ca.pem");
    // Inheritance goes key by key: the mirror has its own tls and ca_file now, yet still takes the
    // certificate of [stock]. The two lines after this show that the mirror's keys do not flow
    // back to [stock].
    EXPECT_EQ(m.stock_mirror.cert_file, u"/etc/ssl/client.pem");
    EXPECT_EQ(m.stock.user, u"app");
    EXPECT_EQ(m.stock.tls, StockTls::VerifyFull);
    // From here the checks read the first load again, not the second.
    EXPECT_EQ(s.production.connect_timeout, 7);
    EXPECT_EQ(s.production.query_timeout, 90);
    EXPECT_FALSE(s.text_lookups);
    EXPECT_EQ(s.journal_days, 7);

    for (const auto& [text, value] :
         {std::pair{"off", Encryption::Off}, std::pair{"request", Encryption::Request},
          std::pair{"require", Encryption::Require}}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(load_settings_file(
                      file(with(complete(), "production", "encryption", QString::fromLatin1(text))))
                      .production.encryption,
                  value);
    }
    for (const auto& [text, value] :
         {std::pair{"off", StockTls::Off}, std::pair{"prefer", StockTls::Prefer},
          std::pair{"require", StockTls::Require},
          std::pair{"verify-full", StockTls::VerifyFull}}) {
        SCOPED_TRACE(text);
        // Only verify-full demands a ca_file, but the other modes accept one, so the same entries
        // serve all four cases.
        Entries t = with(complete(), "stock", "tls", QString::fromLatin1(text));
        t = with(t, "stock", "ca_file", "/ca.pem");
        EXPECT_EQ(load_settings_file(file(t)).stock.tls, value);
    }
}

// The example file loads, and the defaults it shows commented out are the program's.
TEST_F(SettingsTest, ExampleFileShowsTheDefaults) {
    QFile example(QFileInfo(QStringLiteral(__FILE__))
                      .dir()
                      .filePath(QStringLiteral("../../actualiza_hcs.ini.example")));
    ASSERT_TRUE(example.open(QIODevice::ReadOnly)) << example.fileName().toStdString();
    const QByteArray text = example.readAll();
    // The text is loaded from a copy because write_file() gives it mode 0600; a checked-out source
    // file is often readable by others and would be refused for that alone.
    const Settings shown = load_settings_file(write_file(program_dir_.path(), text));

    QString all = QString::fromUtf8(text);
    // Only a semicolon directly followed by a key and " =" is taken away, so a line such as ";port
    // = 3306" becomes "port = 3306", while prose after "; " stays a comment. The result goes to
    // another folder so that the first copy is not overwritten.
    all.replace(QRegularExpression(QStringLiteral("(?m)^;(\\w+ =)")), QStringLiteral("\\1"));
    const Settings every = load_settings_file(write_file(config_dir_.path(), all.toUtf8()));

    EXPECT_EQ(every.stock.port, shown.stock.port);
    EXPECT_EQ(every.stock.connect_timeout, shown.stock.connect_timeout);
    EXPECT_EQ(every.stock.read_timeout, shown.stock.read_timeout);
    EXPECT_EQ(every.stock.write_timeout, shown.stock.write_timeout);
    EXPECT_EQ(every.lock_timeout, shown.lock_timeout);
    EXPECT_EQ(every.require_verified_tls, shown.require_verified_tls);
    EXPECT_EQ(every.stock_mirror.port, shown.stock_mirror.port);
    EXPECT_EQ(every.production.port, shown.production.port);
    EXPECT_EQ(every.production.driver, shown.production.driver);
    EXPECT_EQ(every.production.encryption, shown.production.encryption);
    EXPECT_EQ(every.stock.tls, shown.stock.tls);
    EXPECT_EQ(every.stock_mirror.tls, shown.stock_mirror.tls);
    EXPECT_EQ(every.production.connect_timeout, shown.production.connect_timeout);
    EXPECT_EQ(every.production.query_timeout, shown.production.query_timeout);
    EXPECT_EQ(every.text_lookups, shown.text_lookups);
    EXPECT_EQ(every.journal_days, shown.journal_days);
    // The workstation is checked against the example's text and not against the first load, where
    // a key left out gives the name of the machine the test runs on.
    EXPECT_EQ(every.production.workstation_id, u"ARCHIVO-01");
}

// The settings table is the one home of the keys: the README's table and the example file list
// exactly its keys, each in its section with its default.
TEST(SettingsDocuments, ListTheTablesKeys) {
    const QDir source = QFileInfo(QStringLiteral(__FILE__)).dir();
    // Names are collected as "[section] key", since the same key, such as port or user, occurs in
    // several sections. Comparing whole sets at the end finds a missing name as well as an extra
    // one.
    QSet<QString> table;
    for (const SettingKey& row : settings_keys())
        table << QStringLiteral("[%1] %2").arg(QLatin1StringView(row.section),
                                               QLatin1StringView(row.key));

    // README.md: the rows of the table under "## Settings": | `key`, `key` | `[section]` |
    // default | meaning |
    QFile readme(source.filePath(QStringLiteral("../../README.md")));
    ASSERT_TRUE(readme.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(readme.readAll());
    // The line breaks in both patterns tie them to the start of a line. Searching from one place
    // further on skips the Settings heading itself, and a "### " subheading does not end the part,
    // because a blank must follow the second hash sign.
    const qsizetype from = text.indexOf(QStringLiteral("\n## Settings\n"));
    const QString part = text.mid(from, text.indexOf(QStringLiteral("\n## "), from + 1) - from);
    QSet<QString> in_readme;
    // The groups are the key cell, the section, the default and the meaning. The meaning may be
    // empty in the pattern, so that such a row is reported below instead of being passed over. A
    // row written in another shape does not match at all and shows up as a missing name in the
    // comparison of the sets.
    static const QRegularExpression row_re(
        QStringLiteral("(?m)^\\| (`[^|]+) \\| `\\[(\\w+)\\]` \\| ([^|]+) \\| ([^|]*) \\|$"));
    for (auto it = row_re.globalMatch(part); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        QString shown = m.captured(3).trimmed();
        shown.remove(u'`');
        // One row may list several keys, as in "`user`, `password`"; they share the section and
        // the default, and that default must be right for each of them.
        for (QString key : m.captured(1).split(QStringLiteral(", "))) {
            key.remove(u'`');
            const QString name = QStringLiteral("[%1] %2").arg(m.captured(2), key);
            SCOPED_TRACE(("README " + name).toStdString());
            in_readme << name;
            const SettingKey* row = find_setting(m.captured(2), key);
            // This has to be an ASSERT, since the next line reads through the pointer.
            ASSERT_NE(row, nullptr) << "a key the settings table lacks";
            EXPECT_EQ(shown, default_text(*row));
            EXPECT_FALSE(m.captured(4).trimmed().isEmpty()) << "no meaning";
        }
    }
    EXPECT_EQ(in_readme, table) << "README lists other keys than the settings table";

    // actualiza_hcs.ini.example: "key = value", or ";key = default" for a key left out.
    QFile example(source.filePath(QStringLiteral("../../actualiza_hcs.ini.example")));
    ASSERT_TRUE(example.open(QIODevice::ReadOnly));
    QSet<QString> in_example;
    QString section;
    static const QRegularExpression heading(QStringLiteral("^\\[(\\w+)\\]$"));
    // The groups are the optional semicolon, the key and the value. The value may be missing, so
    // "key =" still counts as listing the key. A prose comment with a blank after the semicolon
    // does not match, as the key must follow it directly.
    static const QRegularExpression line_re(QStringLiteral("^(;?)(\\w+) =(?: (.*))?$"));
    for (const QString& line : QString::fromUtf8(example.readAll()).split(u'\n')) {
        if (const auto h = heading.match(line); h.hasMatch()) {
            section = h.captured(1);
            continue;
        }
        const auto m = line_re.match(line);
        if (!m.hasMatch())
            continue;
        const QString name = QStringLiteral("[%1] %2").arg(section, m.captured(2));
        SCOPED_TRACE(("example " + name).toStdString());
        in_example << name;
        const SettingKey* row = find_setting(section, m.captured(2));
        ASSERT_NE(row, nullptr) << "a key the settings table lacks";
        // A commented-out line claims to show the default, so it must equal the table's. A key
        // that is written out holds a sample value, which is not compared, and neither is a key
        // whose default is not a fixed value in the table.
        if (m.captured(1) == u";" && row->need == KeyDefault::Value) {
            EXPECT_EQ(m.captured(3), QLatin1StringView(row->fallback));
        }
        if (row->need == KeyDefault::Required) {
            EXPECT_EQ(m.captured(1), QString()) << "a required key commented out";
        }
    }
    EXPECT_EQ(in_example, table) << "the example lists other keys than the settings table";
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
    // The files of the previous case are removed first. Otherwise the program folder's file from
    // the first case would still win in the second.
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
            // The two files differ in their host, "p" or "c", so this shows which of them was read
            // and not just which path was reported.
            EXPECT_EQ(s.stock.host, c.program ? u"p" : u"c");
            continue;
        }
        try {
            load_settings(program_dir_.path());
            // Reached only when nothing was thrown. An ADD_FAILURE records that, where a quiet end
            // of the try block would let the case pass.
            ADD_FAILURE() << "no SettingsError";
        } catch (const SettingsError& e) {
            EXPECT_EQ(e.message(), QStringLiteral("No settings file actualiza_hcs.ini found; "
                                                  "looked for %1 and %2")
                                       .arg(in_program, in_config));
        }
    }
}

// The checks apply to the file that was opened, and only its owner may have written it.
TEST_F(SettingsTest, FileOthersCouldReadOrWriteIsRefused) {
    // A single read or write bit for the group or for others is enough for a refusal: 0640 has
    // just the group's read bit, 0602 just the others' write bit. The owner's own bits do not
    // matter, so 0400 loads like 0600.
    const struct {
        mode_t mode;
        bool refused;
    } cases[] = {{0644, true}, {0640, true}, {0604, true},  {0660, true},
                 {0620, true}, {0602, true}, {0600, false}, {0400, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::oct << c.mode);
        const QString path = file(complete(), c.mode);
        const QString e = load_error(path);
        // The mode is shown as four octal digits, as chmod writes it: 0640 gives "640", and the
        // padding turns that into "0640".
        if (c.refused)
            EXPECT_EQ(e, QStringLiteral("Settings file %1 holds passwords but may be read or "
                                        "changed by other users (mode %2); make it private "
                                        "with: chmod 600 %1")
                             .arg(path, QString::number(c.mode, 8).rightJustified(4, u'0')));
        else
            EXPECT_EQ(e, QString());
    }

    // Another user's file, even a private one.
    const QString foreign = file();
    // Giving a file to another user takes root, so this part runs only then. The file keeps mode
    // 0600, which leaves the owner as the one thing wrong with it, and the user id 0 in the
    // message is that of the test itself.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(QFile::encodeName(foreign).constData(), 65534, 65534), 0);
        EXPECT_EQ(load_error(foreign),
                  QStringLiteral("Settings file %1: belongs to user id 65534, not to user id 0 "
                                 "that runs the program; only the file's owner may run with it")
                      .arg(foreign));
    }

    // Not a regular file: a folder, or a FIFO (which must not hang the start).
    const QString dir = QDir(program_dir_.path()).filePath(QStringLiteral("fifo"));
    // Creating the whole path makes a folder that bears the settings file's name and, on the way,
    // the folder that holds the FIFO.
    QDir().mkpath(dir + QStringLiteral("/folder/actualiza_hcs.ini"));
    const QString fifo = QDir(dir).filePath(QStringLiteral("actualiza_hcs.ini"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    // Opening a FIFO to read normally blocks until somebody opens it to write, and nobody does
    // here. A loader that opened it in the plain way would hang the test instead of failing it.
    for (const QString& path : {fifo, dir + QStringLiteral("/folder/actualiza_hcs.ini")}) {
        SCOPED_TRACE(path.toStdString());
        EXPECT_EQ(load_error(path),
                  QStringLiteral("Settings file %1: not a regular file").arg(path));
    }
    // A folder of that name where the program looks is not skipped silently either.
    EXPECT_EQ(
        load_error(dir + QStringLiteral("/folder/actualiza_hcs.ini")),
        QStringLiteral("Settings file %1/folder/actualiza_hcs.ini: not a regular file").arg(dir));
}

// A driver is loaded into the program: only root may have put it where it is found, in every
// folder of its resolved path, and a registered name comes from the system's odbcinst.ini.
TEST_F(SettingsTest, DriverMustBeRootsAlone) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to make files owned by root and by others";
    // A registered name is resolved to the path of its library. The copies below are made from
    // that library, so the test stops here if the FreeTDS driver is not installed under its usual
    // file name.
    const QString system_lib = driver_library(QStringLiteral("FreeTDS"));
    ASSERT_TRUE(system_lib.endsWith(QStringLiteral("/libtdsodbc.so"))) << system_lib.toStdString();

    // A folder whose every parent is root's alone (in /run, root's 0755), and one under /tmp.
    QTemporaryDir private_dir(QStringLiteral("/run/hcs-driver-XXXXXX"));
    ASSERT_TRUE(private_dir.isValid());
    const QString lib = private_dir.filePath(QStringLiteral("libdriver.so"));
    QFile::copy(system_lib, lib);
    // The copy belongs to root and so does its folder, but that folder lies in the system's
    // temporary folder. The refusal expected for it names /tmp, so the test has to run with the
    // temporary folder at /tmp, which TMPDIR can change.
    const QString in_tmp = QDir(program_dir_.path()).filePath(QStringLiteral("libdriver.so"));
    QFile::copy(system_lib, in_tmp);
    const QString link = QDir(program_dir_.path()).filePath(QStringLiteral("link.so"));
    ASSERT_EQ(::symlink(QFile::encodeName(lib).constData(), QFile::encodeName(link).constData()),
              0);
    const QString folder = private_dir.path();
    const QString roots = QStringLiteral("must be a file owned by root and writable by root alone "
                                         "(a driver is loaded into the program)");
    // The modes and the owner apply to the library in the private folder, while the driver is what
    // the settings name. Against 0755, 0775 adds the group's write bit and 0757 the others', and
    // one of them is enough. A sound file does not help in a folder of mode 0777, nor below /tmp,
    // whose sticky bit does not count as root's alone.
    const struct {
        const char* name;
        QString driver;
        mode_t file_mode, folder_mode;
        uid_t owner;
        QString fault; // after "[production] driver DRIVER: "; "" when accepted
    } cases[] = {
        {"root's, 0755", lib, 0755, 0700, 0, ""},
        {"group may write", lib, 0775, 0700, 0, lib + u' ' + roots},
        {"others may write", lib, 0757, 0700, 0, lib + u' ' + roots},
        {"another user's", lib, 0755, 0700, 65534, lib + u' ' + roots},
        {"in a folder others may write", lib, 0755, 0777, 0,
         folder + QStringLiteral(" must be a folder owned by root and writable by root alone (a "
                                 "driver is loaded into the program)")},
        {"under /tmp", in_tmp, 0755, 0700, 0,
         QStringLiteral("/tmp must be a folder owned by root and writable by root alone (a driver "
                        "is loaded into the program)")},
        // The link is followed once, and the file it names is checked and loaded by its path.
        {"a link in /tmp to root's file", link, 0755, 0700, 0, ""},
        {"missing", QStringLiteral("/nonexistent/lib.so"), 0755, 0700, 0,
         QStringLiteral("/nonexistent/lib.so: No such file or directory")},
        {"a name the system does not register", QStringLiteral("HcsUserOnly"), 0755, 0700, 0,
         QStringLiteral("no driver of that name in /etc/odbcinst.ini")},
    };
    // A user's own odbcinst.ini that registers a driver name is never read.
    const QString home = QDir(program_dir_.path()).filePath(QStringLiteral("home"));
    QDir().mkpath(home);
    QFile user_ini(home + QStringLiteral("/.odbcinst.ini"));
    ASSERT_TRUE(user_ini.open(QIODevice::WriteOnly));
    // The user's list both adds a name and gives FreeTDS another library. If it were read, the
    // unregistered name would be found, and FreeTDS would lead to the copy under /tmp.
    user_ini.write(
        ("[HcsUserOnly]\nDriver=" + system_lib + "\n[FreeTDS]\nDriver=" + in_tmp + "\n").toUtf8());
    user_ini.close();
    const QByteArray saved_home = qgetenv("HOME");
    qputenv("HOME", QFile::encodeName(home));
    // The guard puts HOME back on every way out of the test, including the early return of a
    // failed ASSERT, so later tests do not run with the temporary home.
    const auto restore = qScopeGuard([&] { qputenv("HOME", saved_home); });
    EXPECT_EQ(driver_library(QStringLiteral("FreeTDS")), system_lib);

    // Owner and modes are set anew in every round, so a case does not inherit the fault of the one
    // before. The cases that name another driver leave the private library in its accepted state.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::chown(QFile::encodeName(lib).constData(), c.owner, 0);
        ::chmod(QFile::encodeName(lib).constData(), c.file_mode);
        ::chmod(QFile::encodeName(folder).constData(), c.folder_mode);
        const QString path = file(with(complete(), "production", "driver", c.driver));
        EXPECT_EQ(load_error(path),
                  c.fault.isEmpty() ? QString()
                                    : QStringLiteral("Settings file %1: [production] driver %2: %3")
                                          .arg(path, c.driver, c.fault));
        // For the link this shows that the resolved path is returned and not the link. That
        // matters because the link lies in a folder that others can write to, and loading by its
        // name would follow it a second time.
        if (c.fault.isEmpty()) {
            EXPECT_EQ(driver_library(c.driver), lib);
        }
    }
    ::chmod(QFile::encodeName(folder).constData(), 0700);
}

// Another user who controls a folder on the way swaps a link between root's driver and a
// library of their own while the program resolves it: the resolution gives root's driver or a
// refusal, never the other library (every folder of the path it returns is root's alone, so
// the file cannot change before it is loaded).
TEST_F(SettingsTest, ADriverLinkSwappedInALoopNeverGivesTheOtherLibrary) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root's driver and a folder of others";
    const QString system_lib = driver_library(QStringLiteral("FreeTDS"));
    const QString dir = program_dir_.path();
    const QString other = QDir(dir).filePath(QStringLiteral("libother.so"));
    ASSERT_TRUE(QFile::copy(system_lib, other)); // root's file, 0644, in a folder under /tmp
    const QString link = QDir(dir).filePath(QStringLiteral("driver.so"));
    const QString next = QDir(dir).filePath(QStringLiteral("driver.so.next"));
    ASSERT_EQ(
        ::symlink(QFile::encodeName(system_lib).constData(), QFile::encodeName(link).constData()),
        0);
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        // The new link is made under a second name and renamed over the first. A rename replaces
        // the old link in one step, so the path exists throughout and the reader does not meet a
        // gap. Even rounds point to the other library, odd rounds to root's driver. The leftover
        // name is removed first because symlink() does not overwrite.
        for (int i = 0; !stop; ++i) {
            const QString target = i % 2 == 0 ? other : system_lib;
            ::unlink(QFile::encodeName(next).constData());
            ::symlink(QFile::encodeName(target).constData(), QFile::encodeName(next).constData());
            ::rename(QFile::encodeName(next).constData(), QFile::encodeName(link).constData());
        }
    });
    int loaded = 0, refused = 0;
    for (int i = 0; i < 300; ++i) {
        // A refusal is caught inside the loop so that all attempts run and the thread is joined;
        // leaving the test with the thread still running would end the whole program. For the same
        // reason the comparison is an EXPECT, which does not return.
        try {
            const QString got = driver_library(link);
            EXPECT_EQ(got, system_lib);
            ++loaded;
        } catch (const SettingsError&) {
            ++refused;
        }
    }
    stop = true;
    swapper.join();
    // How many attempts are refused depends on the timing of the two threads, so no share is
    // demanded of either count.
    EXPECT_EQ(loaded + refused, 300);
}

TEST_F(SettingsTest, FaultsAreNamed) {
    // Rendered, this gives the five headings and nothing else, so every required key is missing at
    // once. The message lists them all together, and the mirror's user and password are not among
    // them because they fall back to [stock].
    const Entries none;
    // A fault in one value names its line, as with the port added to [stock]: heading 1, three
    // keys on 2 to 4, port on 5. A missing key and a rule between keys have no line of their own
    // and go without. In the case with another driver the encryption is not require either, and
    // the driver is the fault that must be reported.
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
         "line 5: [stock] port must be a whole number from 1 to 65535, not '33o6'"},
        {"port out of range", with(complete(), "stock_mirror", "port", "70000"),
         "line 9: [stock_mirror] port must be a whole number from 1 to 65535, not '70000'"},
        {"time-out zero", with(complete(), "production", "query_timeout", "0"),
         "line 14: [production] query_timeout must be a whole number from 1 to 86400, not '0'"},
        {"bad encryption", with(complete(), "production", "encryption", "yes"),
         "line 14: [production] encryption must be off, request, require or require-unverified, "
         "not 'yes'"},
        {"bad tls", with(complete(), "stock_mirror", "tls", "verify"),
         "line 9: [stock_mirror] tls must be off, prefer, require or verify-full, not "
         "'verify'"},
        {"verify without a CA", with(complete(), "stock", "tls", "verify-full"),
         "[stock] tls = verify-full needs ca_file"},
        {"certificate without key", with(complete(), "stock", "cert_file", "/c.pem"),
         "[stock] cert_file and key_file go together"},
        {"section without require", with(complete(), "production", "freetds_section", "n"),
         "[production] freetds_section needs encryption = require"},
        {"section with another driver",
         with(with(complete(), "production", "freetds_section", "n"), "production", "driver",
              "ODBC Driver 18 for SQL Server"),
         "[production] freetds_section needs the FreeTDS driver"},
        {"key twice",
         [] {
             Entries e = complete();
             e.emplace_back("stock", "user", "again");
             return e;
         }(),
         "line 5: [stock] user is given twice (first on line 3)"},
        {"bad on or off", with(complete(), "sync", "text_lookups", "sometimes"),
         "line 15: [sync] text_lookups must be off or on, not 'sometimes'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = file(c.entries);
        EXPECT_EQ(load_error(path), QStringLiteral("Settings file %1: %2").arg(path, c.fault));
    }
}

// Keys and sections are those of the settings table, written exactly; a typo is refused with
// its line and the known name it is closest to, never passed over for a weak default.
TEST_F(SettingsTest, NamesOutsideTheTableAreRefused) {
    const struct {
        const char* name;
        QByteArray extra; // appended to a complete file, whose last line is 15
        QString fault;
    } cases[] = {
        {"swapped letters", "[stock]\ntsl = require\n",
         "line 17: `tsl`: unknown key in [stock]; did you mean `tls`?"},
        {"another case", "[stock]\nTLS = verify-full\n",
         "line 17: `TLS`: unknown key in [stock]; did you mean `tls`?"},
        {"capital", "[production]\nEncryption = require\n",
         "line 17: `Encryption`: unknown key in [production]; did you mean `encryption`?"},
        {"one letter dropped", "[production]\nencrytion = require\n",
         "line 17: `encrytion`: unknown key in [production]; did you mean `encryption`?"},
        {"key of another section", "[stock_mirror]\nlock_timeout = 5\n",
         "line 17: `lock_timeout`: unknown key in [stock_mirror]"},
        {"nothing near", "[sync]\nfrobnicate = 1\n",
         "line 17: `frobnicate`: unknown key in [sync]"},
        {"section in another case", "[Stock]\nhost = x\n",
         "line 16: [Stock]: unknown section; did you mean [stock]?"},
        {"section misspelt", "[stock_mirorr]\nhost = x\n",
         "line 16: [stock_mirorr]: unknown section; did you mean [stock_mirror]?"},
        {"unknown section", "[logging]\nlevel = 3\n", "line 16: [logging]: unknown section"},
        {"misspelt section without keys", "[securty]\n",
         "line 16: [securty]: unknown section; did you mean [security]?"},
        {"value in another case", "[security]\nrequire_verified_tls = ON\n",
         "line 17: [security] require_verified_tls must be off or on, not 'ON'; did you mean "
         "'on'?"},
        {"verify-ca", "[stock]\ntls = verify-ca\nca_file = /ca.pem\n",
         "line 17: [stock] tls = verify-ca is not accepted: in that mode the client library "
         "sends the login to a server that strips TLS from its greeting; use tls = verify-full "
         "(ca_file, and host as the server's certificate names it)"},
    };
    const QByteArray base = render(complete());
    // The line numbers in the cases rest on this count: five headings and ten keys. If complete()
    // changes, the test stops here with one clear failure instead of many wrong line numbers.
    ASSERT_EQ(base.count('\n'), 15);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString dir = QDir(program_dir_.path()).filePath(QString::fromLatin1(c.name));
        QDir().mkpath(dir);
        // The extra section repeats one of the file's: a second [stock] heading goes on with
        // the same section.
        const QString path = write_file(dir, base + c.extra);
        EXPECT_EQ(load_error(path), QStringLiteral("Settings file %1: %2").arg(path, c.fault));
    }
}

// A control character would cut a value short where it is passed NUL-terminated (the ODBC
// connection string, a password) or reach a terminal; it is refused wherever it stands, and the
// message does not repeat the value.
TEST_F(SettingsTest, ControlCharactersAreRefused) {
    const struct {
        const char* name;
        QString key;
        QString value;
        QString fault;
    } cases[] = {
        {"NUL in a password", "password", QStringLiteral("pw-Prod-2") + QChar(0) + "anything",
         "line 13: the value of password holds the control character U+0000, which no setting "
         "may hold"},
        {"NUL in the workstation", "workstation_id", QStringLiteral("X") + QChar(0),
         "line 14: the value of workstation_id holds the control character U+0000, which no "
         "setting may hold"},
        {"escape", "server", QStringLiteral("prod\x1b[2Jlocal"),
         "line 13: the value of server holds the control character U+001B, which no setting may "
         "hold"},
        {"tab inside", "catalog", QStringLiteral("PRODUCCION\tNORVELO"),
         "line 13: the value of catalog holds the control character U+0009, which no setting may "
         "hold"},
        {"delete", "user",
         QStringLiteral("rea\x7f"
                        "der"),
         "line 13: the value of user holds the control character U+007F, which no setting may "
         "hold"},
        {"in a key", QStringLiteral("us\x01") + "er", QStringLiteral("reader"),
         "line 14: the key holds the control character U+0001"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The value with the NUL begins with the real production password, so the search in
        // load_error() would find it if the message repeated the value.
        Entries e = with(complete(), "production", c.key, c.value);
        const QString path = file(e);
        EXPECT_EQ(load_error(path), QStringLiteral("Settings file %1: %2").arg(path, c.fault));
    }
}

// Rules that join keys: a mirror that could give the main account's password away, and every
// link verified when the settings ask for it.
TEST_F(SettingsTest, LinkRulesAreKept) {
    // The mirror has no account here and so uses that of [stock], whose tls is the default,
    // prefer. The cases below start from this and change one thing at a time.
    const Entries inherits = with(with(complete(), "stock_mirror", "user", std::nullopt),
                                  "stock_mirror", "password", std::nullopt);
    Entries verified = complete();
    // The result satisfies require_verified_tls in full, so a case that weakens one link must be
    // refused for that link alone.
    for (const auto& [g, k, v] : std::initializer_list<Entry>{
             {"stock", "tls", "verify-full"},
             {"stock", "ca_file", "/ca.pem"},
             {"stock_mirror", "tls", "verify-full"},
             {"stock_mirror", "ca_file", "/ca.pem"},
             {"production", "encryption", "require"},
             {"production", "freetds_section", "norvelo"},
             {"security", "require_verified_tls", "on"},
         })
        verified = with(verified, g, k, v);
    // The rule looks at the password and not at where it came from: a mirror with its own user but
    // the same password is refused with the same text. Plain require is not enough, since it does
    // not check whom the mirror's certificate belongs to. Verify-full is accepted whether the
    // mirror sets it or inherits it.
    const QString shared =
        "[stock_mirror] uses the password of [stock] without tls = verify-full; give the mirror "
        "its own account (user, password) or set its tls = verify-full with ca_file";
    // When verification is asked for, the message lists every link that falls short, joined by
    // semicolons, and not just the first, so one reading is enough to correct the settings. With
    // the complete() entries all three links are named.
    const struct {
        const char* name;
        Entries entries;
        QString fault; // "" when the file loads
    } cases[] = {
        {"mirror on the main account", inherits, shared},
        {"mirror on the main password under another user",
         with(complete(), "stock_mirror", "password", kStockPassword), shared},
        {"mirror on the main account, required TLS",
         with(inherits, "stock_mirror", "tls", "require"), shared},
        {"mirror on the main account, verified",
         with(with(inherits, "stock_mirror", "tls", "verify-full"), "stock_mirror", "ca_file",
              "/ca.pem"),
         ""},
        {"mirror inherits verify-full",
         with(with(inherits, "stock", "tls", "verify-full"), "stock", "ca_file", "/ca.pem"), ""},
        {"every link verified", verified, ""},
        {"verification asked, every link weak",
         with(complete(), "security", "require_verified_tls", "on"),
         "[security] require_verified_tls = on, but [stock] tls is not verify-full; "
         "[stock_mirror] tls is not verify-full; [production] encryption is not require"},
        {"verification asked, mirror weak", with(verified, "stock_mirror", "tls", "require"),
         "[security] require_verified_tls = on, but [stock_mirror] tls is not verify-full"},
        // Its require checks the certificate against the system's store or ca_file.
        {"verification asked, FreeTDS without a section",
         with(verified, "production", "freetds_section", std::nullopt), ""},
        {"verification asked, production unverified",
         with(with(verified, "production", "freetds_section", std::nullopt), "production",
              "encryption", "require-unverified"),
         "[security] require_verified_tls = on, but [production] encryption is not require"},
        {"a CA file beside a section", with(verified, "production", "ca_file", "/ca.pem"),
         "[production] ca_file is for FreeTDS without freetds_section (a section gives its own "
         "ca file)"},
        // Needs no section (its require checks the certificate); past the link rules, it is
        // refused only because this machine does not register it.
        {"verification asked, Microsoft's driver",
         with(with(verified, "production", "freetds_section", std::nullopt), "production", "driver",
              "ODBC Driver 18 for SQL Server"),
         "[production] driver ODBC Driver 18 for SQL Server: no driver of that name in "
         "/etc/odbcinst.ini"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = file(c.entries);
        EXPECT_EQ(load_error(path),
                  c.fault.isEmpty() ? QString()
                                    : QStringLiteral("Settings file %1: %2").arg(path, c.fault));
    }
}

TEST_F(SettingsTest, BraceInAProductionValueIsRefused) {
    for (const char* key :
         {"server", "user", "password", "catalog", "workstation_id", "driver", "freetds_section"}) {
        SCOPED_TRACE(key);
        // The production password is part of the value for every key tried, so load_error() also
        // shows that the message does not repeat what was refused.
        const QString value = QStringLiteral("pw-Prod-2}x");
        Entries e = with(complete(), "production", key, value);
        // This satisfies the rule that a section needs require, so the freetds_section case can
        // only fail on its brace. For the driver case the brace must be reported before the name
        // is looked up among the registered drivers.
        e = with(e, "production", "encryption", "require");
        const QString path = file(e);
        EXPECT_EQ(load_error(path),
                  QStringLiteral("Settings file %1: [production] %2 contains '}', which cannot be "
                                 "placed in an ODBC connection string")
                      .arg(path, QLatin1StringView(key)));
    }
    // Outside [production] nothing goes into a connection string.
    EXPECT_EQ(load_settings_file(file(with(complete(), "stock", "password", "a}b"))).stock.password,
              u"a}b");
}

// A value is the rest of its line, as written; one pair of quotes around it is removed.
TEST_F(SettingsTest, ValuesAreReadAsWritten) {
    // The first equals sign ends the key and later ones belong to the value, so "k=v=w" stays
    // whole. Semicolons and hash signs start a comment only at the start of a line. Backslashes
    // and the @ forms, which QSettings would interpret, are plain text here. Just one outer pair
    // of quotes goes: ""both"" keeps the inner pair, a lone opening quote stays, and quoted blanks
    // at the ends are kept.
    const struct {
        const char* written;
        QString value;
    } cases[] = {
        {"@@p", QStringLiteral("@@p")},
        {"@Invalid()", QStringLiteral("@Invalid()")},
        {"@Variant(x)", QStringLiteral("@Variant(x)")},
        {"se;cr,et", QStringLiteral("se;cr,et")},
        {"a, b ,c", QStringLiteral("a, b ,c")},
        {R"(back\slash\)", QStringLiteral("back\\slash\\")},
        {R"(x\n\t\")", QStringLiteral("x\\n\\t\\\"")},
        {R"(q"uo'te)", QStringLiteral("q\"uo'te")},
        {R"("quoted")", QStringLiteral("quoted")},
        {R"(""both"")", QStringLiteral("\"both\"")},
        {R"("half)", QStringLiteral("\"half")},
        {R"(" padded ")", QStringLiteral(" padded ")},
        {"k=v=w", QStringLiteral("k=v=w")},
        {"#not-a-comment", QStringLiteral("#not-a-comment")},
        {"x ; y # z", QStringLiteral("x ; y # z")},
        {"Ñandú€", QStringLiteral("Ñandú€")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.written);
        const Settings s = load_settings_file(
            file(with(complete(), "stock", "password", QString::fromUtf8(c.written))));
        EXPECT_EQ(s.stock.password, c.value);
    }
}

TEST_F(SettingsTest, SyntaxFaultsNameTheLine) {
    // These texts lack nearly all required keys, and yet the syntax fault is what must be
    // reported, so the syntax is checked before missing keys are. Text that is not UTF-8 is
    // refused as a whole and names no line.
    const struct {
        const char* name;
        QByteArray text;
        QString fault;
    } cases[] = {
        {"no equals sign", "[stock]\nhost\n",
         "line 2: neither a [section], a comment nor key = value"},
        {"no key", "[stock]\n = x\n", "line 2: no key before '='"},
        {"outside a section", "host = x\n[stock]\n", "line 1: host is outside any [section]"},
        {"broken heading", "[stock\n", "line 1: not a [section] heading"},
        {"not UTF-8", "[stock]\npassword = \xff\xfe\n", "not UTF-8 text"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString dir = QDir(program_dir_.path()).filePath(QString::fromLatin1(c.name));
        QDir().mkpath(dir);
        const QString path = write_file(dir, c.text);
        EXPECT_EQ(load_error(path), QStringLiteral("Settings file %1: %2").arg(path, c.fault));
    }
    // Comments, blank lines, CRLF line ends and a byte-order mark are fine.
    const QString ok = write_file(config_dir_.path(), "\xEF\xBB\xBF; comment\r\n# another\r\n\r\n" +
                                                          render(complete()).replace("\n", "\r\n"));
    // The comparison also shows that no carriage return is left at the end of a value. It would be
    // a control character, which the loader refuses, so line ends must be removed before that
    // check.
    EXPECT_EQ(load_settings_file(ok).stock.password, QLatin1StringView(kStockPassword));
}

} // namespace
} // namespace hcs::db
