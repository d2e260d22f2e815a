// The program as a job runs it, with nobody at a screen: without a display, and on the
// offscreen platform, where every box goes to stderr and the program ends by itself with the
// exit status it would have after the user closed its window; the summary line each automatic
// run writes to stderr; and two copies at once on overlapping batches, which the run lock
// serialises.

#include "admin.h"
#include "checks.h"
#include "db/stock_sql.h"
#include "program_run.h"
#include "test_env.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#ifndef HCS_PROGRAM
#error "HCS_PROGRAM must name the program file"
#endif

namespace hcs::test {
namespace {

constexpr int kTimeoutMs = 120000;

class UnattendedTest : public ProgramRunTest {
protected:
    void SetUp() override {
        ProgramRunTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        admin_->reset_stock();
        peer_reset();
        ASSERT_TRUE(write_settings_file(config(), settings_text()));
    }

    // The environment of a job: offscreen unless `platform` is null, when neither a platform
    // nor a display is named.
    QProcessEnvironment job_env() const override { return job_env("offscreen"); }
    QProcessEnvironment job_env(const char* platform) const {
        QProcessEnvironment e = program_environment(dir_.path(), config());
        for (const char* v : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE"})
            e.remove(QString::fromLatin1(v));
        if (platform != nullptr)
            e.insert(QStringLiteral("QT_QPA_PLATFORM"), QString::fromLatin1(platform));
        return e;
    }

    static void start(QProcess& p, const QProcessEnvironment& e, const QStringList& args) {
        ASSERT_TRUE(start_program(p, e, args)) << p.errorString().toStdString();
    }

    static Outcome finish(QProcess& p) { return finish_program(p, kTimeoutMs); }

    int count(const std::string& sql) { return std::stoi(admin_->scalar(sql)); }
};

#define EXPECT_IN(needle, haystack)                                                                \
    EXPECT_TRUE(QString(haystack).contains(QStringLiteral(needle))) << (haystack).toStdString()

// The summary line read as a job reads it: "actualiza_hcs: " and then key=value fields
// separated by one space, each value a bare word or a quoted text with backslash escapes.
// std::nullopt when the line is not of that form.
using Fields = std::vector<std::pair<QString, QString>>;
std::optional<Fields> parse_summary(const QString& line) {
    const QString prefix = QStringLiteral("actualiza_hcs: ");
    if (!line.startsWith(prefix))
        return std::nullopt;
    Fields fields;
    qsizetype i = prefix.size();
    while (i < line.size()) {
        const qsizetype eq = line.indexOf(u'=', i);
        if (eq <= i)
            return std::nullopt;
        QString key = line.mid(i, eq - i);
        for (const QChar c : key)
            if (!c.isLower() && c != u'_')
                return std::nullopt;
        QString value;
        i = eq + 1;
        if (i < line.size() && line[i] == u'"') {
            for (++i; i < line.size() && line[i] != u'"'; ++i) {
                if (line[i] == u'\\' && ++i < line.size() && line[i] == u'x') {
                    value += QChar(line.mid(i + 1, 2).toUShort(nullptr, 16));
                    i += 2;
                } else {
                    value += line[i];
                }
            }
            if (i++ >= line.size())
                return std::nullopt; // no closing quote
        } else {
            const qsizetype end = line.indexOf(u' ', i);
            value = line.mid(i, end < 0 ? -1 : end - i);
            i += value.size();
            if (value.isEmpty() || value.contains(u'"'))
                return std::nullopt;
        }
        fields.emplace_back(std::move(key), std::move(value));
        if (i < line.size() && line[i++] != u' ')
            return std::nullopt;
    }
    return fields;
}

// The keys every summary line has, in their order; reason= follows result= for a run that
// was not started or was refused.
QStringList summary_keys(bool with_reason) {
    QStringList keys{"started", "batch", "stage", "result"};
    if (with_reason)
        keys << "reason";
    return keys + QStringList{"records",          "changed",     "updated",     "inserted",
                              "found_by_no_step", "not_updated", "without_log", "waited",
                              "seconds",          "resumed",     "already"};
}

// Checks that the last line of `err` is the only summary line and has every key in order;
// returns its fields by key.
std::map<QString, QString> last_summary(const QString& err) {
    const QStringList lines = without_link_warnings(err).split(u'\n', Qt::SkipEmptyParts);
    EXPECT_FALSE(lines.isEmpty());
    if (lines.isEmpty())
        return {};
    EXPECT_EQ(lines.filter(QStringLiteral(" result=")).size(), 1) << err.toStdString();
    const std::optional<Fields> fields = parse_summary(lines.last());
    EXPECT_TRUE(fields) << "last line: " << lines.last().toStdString();
    if (!fields)
        return {};
    std::map<QString, QString> by_key;
    QStringList keys;
    for (const auto& [k, v] : *fields) {
        keys << k;
        by_key[k] = v;
    }
    const QString result = by_key[QStringLiteral("result")];
    EXPECT_EQ(keys, summary_keys(result == "not_started" || result == "refused"))
        << lines.last().toStdString();
    EXPECT_EQ(by_key["changed"].toInt(), by_key["updated"].toInt() + by_key["inserted"].toInt());
    // ISO 8601 local time with its offset, so that an appended job log can be dated.
    const QDateTime started = QDateTime::fromString(by_key["started"], Qt::ISODate);
    EXPECT_TRUE(started.isValid() && by_key["started"].size() == 25)
        << by_key["started"].toStdString();
    EXPECT_LE(std::abs(started.secsTo(QDateTime::currentDateTime())), 600);
    return by_key;
}

TEST_F(UnattendedTest, WithoutADisplayItEndsAtOnceWithAMessage) {
    const struct {
        const char* name;
        const char* display; // nullptr: not set
        const char* said;
    } cases[] = {
        {"DISPLAY not set", nullptr, "DISPLAY is not set"},
        {"no X server at DISPLAY", ":987654", "cannot connect to the X display :987654"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QProcessEnvironment e = job_env(nullptr);
        if (c.display != nullptr)
            e.insert(QStringLiteral("DISPLAY"), QString::fromLatin1(c.display));
        const Outcome o = run({"1789", "DIGI"}, e);
        EXPECT_EQ(o.status, 1) << o.err.toStdString();
        EXPECT_TRUE(o.err.contains(QString::fromLatin1(c.said))) << o.err.toStdString();
        EXPECT_FALSE(o.err.contains(QStringLiteral("Aborted")));
        EXPECT_TRUE(peer_log_lines().empty()) << "the production database was reached";
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM Norvelo.logs"), 0);
}

// Each failure ends the program by itself: the box's title and text on stderr, then the
// status the program would end with once the user had closed what it showed.
TEST_F(UnattendedTest, BoxesGoToStderrAndTheProgramEndsByItself) {
    const int closed = closed_port();
    const QString at_closed = QStringLiteral("127.0.0.1:%1: ").arg(closed);
    const struct {
        const char* name;
        std::map<std::string, int> ports;
        QString extra_stock;
        bool settings;
        QStringList args;
        int status;
        QStringList said; // each must be on stderr
    } cases[] = {
        {"stock server unreachable",
         {{"stock", closed}},
         {},
         true,
         {"1789", "DIGI"},
         1,
         {"Application Error: Exception DbError in module actualiza_hcs at ",
          "stock server " + at_closed + "Can't connect"}},
        {"mirror server unreachable",
         {{"stock_mirror", closed}},
         {},
         true,
         {"1789", "DIGI"},
         1,
         {"Application Error: ", "mirror server " + at_closed}},
        {"no settings file",
         {},
         {},
         false,
         {"1789", "DIGI"},
         1,
         {"Application Error: ", "No settings file"}},
        {"production unreachable: two boxes, then the window closes",
         {{"production", closed}},
         {},
         true,
         {"1789", "DIGI"},
         2,
         {"actualiza_hcs: production server " + at_closed, "result=not_started reason=production"}},
        {"unknown stage",
         {},
         {},
         true,
         {"1789", "digi"},
         2,
         {"actualiza_hcs: El código de tarea \"digi\"",
          "batch=\"1789\" stage=\"digi\" result=refused reason=stage"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString file = config() + QStringLiteral("/actualiza_hcs.ini");
        QFile::remove(file);
        if (c.settings) {
            ASSERT_TRUE(write_settings_file(config(), settings_text(c.ports, c.extra_stock)));
        }
        const Outcome o = run(c.args);
        EXPECT_EQ(o.status, c.status) << o.err.toStdString();
        for (const QString& s : c.said)
            EXPECT_TRUE(o.err.contains(s)) << s.toStdString() << "\n" << o.err.toStdString();
        if (QString(c.name).startsWith("production")) {
            EXPECT_EQ(o.err.count("production server " + at_closed), 2);
        }
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM Norvelo.logs"), 0);
}

TEST_F(UnattendedTest, EveryAutomaticRunEndsWithASummaryLine) {
    // 1789 of the stand-in's own data: records found by steps and records inserted.
    const Outcome o = run({"1789", "DIGI"});
    ASSERT_EQ(o.status, 0) << o.err.toStdString();
    // The warnings of the three unverified links (the stock link's prefer checks nobody, the
    // test mirror offers no TLS, the production link is "request"; security_test.cpp), then
    // the summary line alone.
    const QStringList lines = o.err.split(u'\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 4) << o.err.toStdString();
    EXPECT_EQ(lines.filter(QStringLiteral("actualiza_hcs: warning: ")).size(), 3);
    const QString& line = lines[3];
    const int logs = count("SELECT COUNT(*) FROM Norvelo.logs");
    const int inserted = count("SELECT COUNT(*) FROM Norvelo.logs WHERE tipo_mensaje = "
                               "'INS_FROM_NORVELO'");
    EXPECT_TRUE(line.startsWith(QStringLiteral("actualiza_hcs: started="))) << line.toStdString();
    EXPECT_TRUE(line.section(u' ', 2).startsWith(
        QStringLiteral(
            "batch=\"1789\" stage=\"DIGI\" result=completed records=%1 changed=%1 "
            "updated=%2 inserted=%3 found_by_no_step=%3 not_updated=0 without_log=0 waited=0.000 "
            "seconds=")
            .arg(logs)
            .arg(logs - inserted)
            .arg(inserted)))
        << line.toStdString();
    EXPECT_GT(logs, 0);

    const Outcome daily = run({"1800", "DIGI"});
    ASSERT_EQ(daily.status, 0);
    EXPECT_IN("batch=\"1800\" stage=\"DIGI\" result=daily_batch records=0 ", daily.err);
}

TEST(SummaryLineGrammar, ReadsQuotedTextsBackAndRefusesBrokenLines) {
    const auto f = parse_summary(
        R"(actualiza_hcs: batch="a \"b\" \\ \x0a" stage="" result=completed records=0)");
    ASSERT_TRUE(f);
    EXPECT_EQ((*f)[0].second, QStringLiteral("a \"b\" \\ \n"));
    EXPECT_EQ((*f)[1].second, QString());
    for (const char* bad : {"actualiza_hcs: batch=\"open", "actualiza_hcs: result=", "result=x",
                            "actualiza_hcs: a=b  c=d", "actualiza_hcs: Key=v"})
        EXPECT_FALSE(parse_summary(QString::fromLatin1(bad))) << bad;
}

// Every run that was asked for ends with one summary line, the last on stderr, after any box:
// also when its start failed or its arguments were refused. Read back field by field.
TEST_F(UnattendedTest, EveryRunEndsWithOneSummaryLineLast) {
    const int closed = closed_port();
    const struct {
        const char* name;
        std::map<std::string, int> ports;
        bool settings;
        bool display;
        QStringList args;
        int status;
        const char* result;
        const char* reason;    // "" for none
        const char* also_said; // on stderr before the summary line; nullptr: nothing else
    } cases[] = {
        {"no display", {}, true, false, {"1789", "DIGI"}, 1, "not_started", "display", ""},
        {"no settings file", {}, false, true, {"1789", "DIGI"}, 1, "not_started", "settings", ""},
        {"stock down",
         {{"stock", closed}},
         true,
         true,
         {"1789", "DIGI"},
         1,
         "not_started",
         "stock",
         ""},
        {"mirror down",
         {{"stock_mirror", closed}},
         true,
         true,
         {"1789", "DIGI"},
         1,
         "not_started",
         "mirror",
         ""},
        {"production down",
         {{"production", closed}},
         true,
         true,
         {"1789", "DIGI"},
         2,
         "not_started",
         "production",
         ""},
        {"batch no number", {}, true, true, {"17x9", "DIGI"}, 2, "refused", "batch", ""},
        {"no arguments", {}, true, true, {}, 2, "refused", "batch", ""},
        {"stage unknown", {}, true, true, {"1789", "digi"}, 2, "refused", "stage", ""},
        {"completed, nothing else said",
         {},
         true,
         true,
         {"1789", "DIGI"},
         0,
         "completed",
         "",
         nullptr},
        {"daily batch", {}, true, true, {"1800", "DIGI"}, 0, "daily_batch", "", nullptr},
        {"batch without records",
         {},
         true,
         true,
         {"4242", "DIGI"},
         0,
         "completed",
         "",
         "actualiza_hcs: batch 4242 has no records in loteado"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        admin_->reset_stock();
        QFile::remove(config() + QStringLiteral("/actualiza_hcs.ini"));
        if (c.settings) {
            ASSERT_TRUE(write_settings_file(config(), settings_text(c.ports)));
        }
        QProcessEnvironment e = job_env(c.display ? "offscreen" : nullptr);
        // As under cron: no runtime folder, which the toolkit would warn about.
        e.remove(QStringLiteral("XDG_RUNTIME_DIR"));
        const Outcome o = run(c.args, e);
        EXPECT_EQ(o.status, c.status) << o.err.toStdString();
        std::map<QString, QString> f = last_summary(o.err);
        EXPECT_EQ(f["result"], QLatin1StringView(c.result));
        EXPECT_EQ(f["reason"], QLatin1StringView(c.reason));
        EXPECT_EQ(f["batch"], c.args.value(0));
        const QStringList lines = without_link_warnings(o.err).split(u'\n', Qt::SkipEmptyParts);
        if (c.also_said == nullptr) {
            EXPECT_EQ(lines.size(), 1) << o.err.toStdString();
        } else if (*c.also_said != 0) {
            EXPECT_EQ(lines.size(), 2) << o.err.toStdString();
            EXPECT_EQ(lines.value(0), QLatin1StringView(c.also_said));
        }
        if (QLatin1StringView(c.result) != QLatin1StringView("completed")) {
            EXPECT_EQ(f["changed"], QStringLiteral("0"));
        }
        EXPECT_FALSE(o.err.contains(QStringLiteral("XDG_RUNTIME_DIR"))) << o.err.toStdString();
    }
}

// Asked about itself, the program answers on stdout without a display or a settings file.
TEST_F(UnattendedTest, HelpAndVersionNeedNeitherDisplayNorSettings) {
    QFile::remove(config() + QStringLiteral("/actualiza_hcs.ini"));
    const struct {
        const char* option;
        QStringList said;
    } cases[] = {
        {"--help",
         {"Usage: actualiza_hcs [--dry-run] [--fresh] BATCH STAGE", "  3  stopped by SIGTERM",
          config() + QStringLiteral("/actualiza_hcs.ini")}},
        {"-h", {"Usage: actualiza_hcs [--dry-run] [--fresh] BATCH STAGE"}},
        {"--version", {"actualiza_hcs 1.0.0.0\n"}},
        {"-V", {"actualiza_hcs 1.0.0.0\n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.option);
        QProcess p;
        start(p, job_env(nullptr), {QString::fromLatin1(c.option), "1789", "DIGI"});
        ASSERT_TRUE(p.waitForFinished(kTimeoutMs));
        EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(p.exitCode(), 0);
        const QString out = QString::fromLocal8Bit(p.readAllStandardOutput());
        for (const QString& s : c.said)
            EXPECT_TRUE(out.contains(s)) << s.toStdString() << "\n" << out.toStdString();
        EXPECT_EQ(QString::fromLocal8Bit(p.readAllStandardError()), QString());
    }
    EXPECT_TRUE(peer_log_lines().empty()) << "the production database was reached";
}

// Options stand where people put them: after the batch and the stage they are still options,
// and one the program does not know stops it before it reads anything.
TEST_F(UnattendedTest, OptionsAnywhereAndAnUnknownOneRefused) {
    const struct {
        const char* name;
        bool settings;
        QStringList args;
        int status;
        const char* out;     // the start of stdout
        const char* err;     // on stderr, before the summary line ("" for nothing)
        const char* summary; // in the summary line; nullptr: none
    } cases[] = {
        {"--dry-run after the arguments",
         true,
         {"1789", "DIGI", "--dry-run"},
         0,
         "nhc\tfound_by",
         "",
         "batch=\"1789\" stage=\"DIGI\" result=dry_run "},
        {"--help after the arguments",
         true,
         {"1789", "VERIF", "--help"},
         0,
         "Usage: actualiza_hcs",
         "",
         nullptr},
        {"an unknown option, refused before the settings are read",
         false,
         {"1789", "--bogus", "DIGI"},
         1,
         "",
         "actualiza_hcs: unknown option --bogus\nUsage: actualiza_hcs [--dry-run] [--fresh] BATCH "
         "STAGE",
         "batch=\"1789\" stage=\"DIGI\" result=refused reason=option records=0 "},
        {"-- ends the options: --dry-run is the stage",
         true,
         {"1789", "--", "--dry-run"},
         2,
         "",
         "actualiza_hcs: El código de tarea \"--dry-run\"",
         "batch=\"1789\" stage=\"--dry-run\" result=refused reason=stage "},
        {"Qt reads no option after --",
         true,
         {"4242", "DIGI", "--", "-platform", "offscren"},
         0,
         "",
         "actualiza_hcs: batch 4242 has no records in loteado",
         "batch=\"4242\" stage=\"DIGI\" result=completed records=0 "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(config() + QStringLiteral("/actualiza_hcs.ini"));
        if (c.settings) {
            ASSERT_TRUE(write_settings_file(config(), settings_text()));
        }
        peer_reset();
        QProcess p;
        start(p, job_env(), c.args);
        ASSERT_TRUE(p.waitForFinished(kTimeoutMs));
        EXPECT_EQ(p.exitCode(), c.status);
        const QString out = QString::fromLocal8Bit(p.readAllStandardOutput());
        const QString err = without_link_warnings(QString::fromLocal8Bit(p.readAllStandardError()));
        EXPECT_EQ(out.left(qsizetype(std::strlen(c.out))), QLatin1StringView(c.out))
            << out.toStdString();
        EXPECT_TRUE(err.contains(QString::fromUtf8(c.err))) << err.toStdString();
        if (c.summary == nullptr) {
            EXPECT_EQ(err, QString());
        } else {
            last_summary(err); // the only summary line, the last, with every key
            EXPECT_TRUE(err.trimmed().split(u'\n').last().contains(QLatin1StringView(c.summary)))
                << err.toStdString();
        }
        if (c.status == 1 || c.summary == nullptr) {
            EXPECT_TRUE(peer_log_lines().empty()) << "the production database was reached";
        }
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM Norvelo.logs"), 0) << "an option was taken for a run";
}

// A platform plugin that cannot be loaded (a typo, one not installed, one that finds no screen)
// ends the start with Qt's own messages, then the program's line and the summary line: no
// abort.
TEST_F(UnattendedTest, APlatformThatCannotLoadEndsWithTheSummaryLine) {
    const struct {
        const char* platform;
        const char* qt_said;  // Qt's own message, kept before the program's lines
        const char* our_said; // the program's line
    } cases[] = {
        {"offscren", "no Qt platform plugin could be initialized",
         "the Qt platform plugin \"offscren\" could not be loaded"},
        {"wayland", "Could not find the Qt platform plugin \"wayland\"",
         "the Qt platform plugin \"wayland\" could not be loaded"},
        {"linuxfb:fb=/nonexistent/fb0", "Failed to open framebuffer /nonexistent/fb0",
         "the Qt platform plugin \"linuxfb\" found no screen"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.platform);
        const Outcome o = run({"1789", "DIGI"}, job_env(c.platform));
        EXPECT_FALSE(o.crashed) << o.err.toStdString();
        EXPECT_EQ(o.status, 1) << o.err.toStdString();
        std::map<QString, QString> f = last_summary(o.err);
        EXPECT_EQ(f["result"], "not_started");
        EXPECT_EQ(f["reason"], "display");
        const qsizetype qt = o.err.indexOf(QLatin1StringView(c.qt_said));
        const qsizetype ours = o.err.indexOf(QLatin1StringView(c.our_said));
        EXPECT_GE(qt, 0) << o.err.toStdString();
        EXPECT_GT(ours, qt) << o.err.toStdString();
        EXPECT_TRUE(peer_log_lines().empty()) << "the production database was reached";
    }
}

// A copy that cannot get the run lock in time ends with an error that says why, before it
// reads the record list; nothing is written.
TEST_F(UnattendedTest, ACopyThatCannotGetTheLockChangesNothing) {
    ASSERT_TRUE(
        write_settings_file(config(), settings_text({}, QStringLiteral("lock_timeout=1\n"))));
    StockAdmin holder; // another session on the same server holds the lock meanwhile
    const std::string name = std::string("'") + db::stock::kRunLockName + "'";
    ASSERT_EQ(holder.scalar("SELECT GET_LOCK(" + name + ", 0)"), "1");
    const Outcome o = run({"1789", "DIGI"});
    holder.exec("DO RELEASE_LOCK(" + name + ")");
    EXPECT_EQ(o.status, 2) << o.err.toStdString();
    // The holder is root's session, which the program's account may not see.
    EXPECT_IN("El bloqueo actualiza_hcs.Norvelo del servidor de stock lo tiene la conexión", o.err);
    EXPECT_IN("no lo soltó en 1 s; no se ha cambiado nada", o.err);
    EXPECT_IN("result=not_started reason=lock records=0 changed=0 ", o.err);
    EXPECT_GE(last_summary(o.err)["waited"].toDouble(), 1.0) << "the wait it gave up";
    EXPECT_EQ(count("SELECT COUNT(*) FROM Norvelo.logs"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM Norvelo.stock_hcs_act"), 0);
    for (const std::string& line : peer_statement_lines())
        EXPECT_EQ(line.find("loteado"), std::string::npos) << line;
}

// Two copies started together on batches that share every record, none of them in the stock
// yet: one inserts each record, the other then finds and updates it. Each record ends with
// one row and the log rows of the two runs, the insert first; never two inserted rows.
TEST_F(UnattendedTest, TwoCopiesAtOnceRunOneAfterTheOther) {
    constexpr int kRecords = 300;
    std::string loteado;
    for (int i = 0; i < kRecords; ++i)
        for (int batch : {2000, 2001})
            loteado +=
                (loteado.empty() ? "" : ",") + ("(" + std::to_string(batch) + ", '" +
                                                std::to_string(810000 + i) + "', 'B', 1, NULL)");
    peer_control("sql INSERT INTO loteado (Numlote, NHC, NumCaja, es_norvelo, Incidencia) VALUES " +
                 loteado);

    QProcess digi, verif;
    start(digi, job_env(), {"2000", "DIGI"});
    start(verif, job_env(), {"2001", "VERIF"});
    const Outcome a = finish(digi);
    const Outcome b = finish(verif);
    ASSERT_EQ(a.status, 0) << a.err.toStdString();
    ASSERT_EQ(b.status, 0) << b.err.toStdString();

    std::map<std::string, int> rows_of;
    for (const Row& r : admin_->query("SELECT nhc FROM Norvelo.stock_hcs_act"))
        ++rows_of[r[0].value_or("")];
    std::map<std::string, std::vector<std::string>> logs_of; // kind and status text, in order
    for (const Row& r :
         admin_->query("SELECT descripcion, tipo_mensaje FROM Norvelo.logs ORDER BY id")) {
        const QString d = QString::fromStdString(r[0].value_or(""));
        logs_of[d.section(QStringLiteral(" HC "), 1).section(u' ', 0, 0).toStdString()].push_back(
            r[1].value_or("") + (d.contains(QStringLiteral("DIGIT.")) ? " DIGI" : " VERIF"));
    }
    // Which copy went first is the lock's choice; the same for every record.
    const std::string first = logs_of.begin()->second.empty() ? "" : logs_of.begin()->second[0];
    const std::string second_stage = first.ends_with("DIGI") ? " VERIF" : " DIGI";
    for (int i = 0; i < kRecords; ++i) {
        const std::string nhc = std::to_string(810000 + i);
        SCOPED_TRACE("record " + nhc);
        EXPECT_EQ(rows_of[nhc], 1) << "one row";
        EXPECT_EQ(logs_of[nhc],
                  (std::vector<std::string>{first, "UPD_FROM_NORVELO" + second_stage}));
    }
    EXPECT_TRUE(first.starts_with("INS_FROM_NORVELO")) << first;
}

// Adds `n` records of batch `batch`, numbered from `first`, none of them in the stock.
void add_batch(int batch, int n, int first) {
    std::string rows;
    for (int i = 0; i < n; ++i)
        rows += (rows.empty() ? "" : ",") + ("(" + std::to_string(batch) + ", '" +
                                             std::to_string(first + i) + "', 'B', 1, NULL)");
    peer_control("sql INSERT INTO loteado (Numlote, NHC, NumCaja, es_norvelo, Incidencia) VALUES " +
                 rows);
}

// A stop from the job scheduler part-way through a batch: the record in hand is finished, the
// run ends with its summary and status 3, and the lock is free at once.
TEST_F(UnattendedTest, SigtermStopsCleanlyBetweenTwoRecords) {
    constexpr int kRecords = 2000;
    constexpr int kBefore = 200; // log rows written before the signal
    add_batch(2100, kRecords, 830000);
    QProcess p;
    start(p, job_env(), {"2100", "DIGI"});
    const QDeadlineTimer deadline(kTimeoutMs);
    while (count("SELECT COUNT(*) FROM Norvelo.logs") < kBefore && !deadline.hasExpired() &&
           p.state() == QProcess::Running)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(p.state(), QProcess::Running) << "ended before the signal";
    ::kill(static_cast<pid_t>(p.processId()), SIGTERM);
    const Outcome o = finish(p);
    const std::string free_at_once =
        admin_->scalar(std::string("SELECT IS_FREE_LOCK('") + db::stock::kRunLockName + "')");
    EXPECT_EQ(o.status, 3) << o.err.toStdString();
    std::map<QString, QString> f = last_summary(o.err);
    EXPECT_EQ(f["result"], QStringLiteral("stopped"));
    EXPECT_EQ(f["records"].toInt(), kRecords);
    const int changed = f["changed"].toInt();
    EXPECT_GE(changed, kBefore);
    EXPECT_LT(changed, kRecords) << "stopped before the end";
    EXPECT_EQ(f["inserted"].toInt(), changed);
    // The signal broke no statement of the record in hand.
    EXPECT_EQ(f["not_updated"], QStringLiteral("0"));
    EXPECT_EQ(f["without_log"], QStringLiteral("0"));
    EXPECT_EQ(free_at_once, "1");
    // One row and one log row for each record changed; the others untouched.
    EXPECT_EQ(count("SELECT COUNT(*) FROM Norvelo.logs"), changed);
    EXPECT_EQ(count("SELECT COUNT(*) FROM Norvelo.stock_hcs_act"), changed);
    EXPECT_EQ(count("SELECT COUNT(DISTINCT nhc) FROM Norvelo.stock_hcs_act"), changed);
    EXPECT_EQ(count("SELECT COUNT(*) FROM Norvelo.stock_hcs_act a WHERE NOT EXISTS (SELECT 1 "
                    "FROM Norvelo.logs l WHERE l.descripcion LIKE CONCAT('% HC ', a.nhc, ' %'))"),
              0);
}

// A dry run over a batch whose records fall to every step of the cascade and to both inserts:
// one line per record saying what a run would do, and not one byte written. On both engines
// ([sync] engine), which print the same lines in the same order and the same counts.
TEST_F(UnattendedTest, ADryRunSaysWhatARunWouldDoAndWritesNothing) {
    add_batch(2200, 9, 840001);
    admin_->exec("INSERT INTO Norvelo.stock_hcs_act (nhc, caja, fecha_hora, activo, estado) VALUES "
                 "('840001', 'K', '2024-01-01 00:00:00', 25, 'a25'), "
                 "('840003', 'K', '2024-01-01 00:00:00', 16, 'a16'), "
                 "('840004', 'K', '2024-01-01 00:00:00', 1, 'a1'), "
                 "('840006', 'K', '2024-01-01 00:00:00', 7, 'a7'), "
                 "('840008', 'K', '2024-01-01 00:00:00', 4, 'a4')");
    admin_->exec(
        "INSERT INTO Norvelo.stock_hcs_pasv (nhc, caja, fecha_hora, activo, estado) VALUES "
        "('840002', 'K', '2024-01-01 00:00:00', 3, 'p3'), "
        "('840005', 'K', '2024-01-01 00:00:00', 5, 'p5'), "
        "('840007', 'K', '2024-01-01 00:00:00', 7, 'p7'), "
        "('840009', 'K', '2024-01-01 00:00:00', 4, 'p4')");
    const std::string tables = "CHECKSUM TABLE Norvelo.stock_hcs_act, Norvelo.stock_hcs_pasv, "
                               "Norvelo.logs EXTENDED";
    const auto checksums = [&] {
        std::string all;
        for (const Row& r : admin_->query(tables))
            all += r[1].value_or("NULL") + " ";
        return all;
    };
    const std::string before = checksums();
    const QString act = "stock_hcs_act", pasv = "stock_hcs_pasv";
    QStringList expected;
    for (const QStringList& f : std::vector<QStringList>{
             {"840001", "step 1", act, "a25", ""},
             {"840002", "step 2", pasv, "p3", ""},
             {"840003", "step 3", act, "a16", ""},
             {"840004", "step 4", act, "a1", ""},
             {"840005", "step 5", pasv, "p5", ""},
             {"840006", "step 6", act, "a7", ""},
             {"840007", "step 7", pasv, "p7", ""},
             {"840008", "insert", act, "", "B"},
             {"840009", "insert", pasv, "", "B"},
         })
        expected << (QStringList{f[0], f[1], f[2], f[3], "DIGIT. L=2200", f[4]}).join(u'\t');

    std::vector<QStringList> printed;
    std::vector<std::map<QString, QString>> counts;
    for (const char* engine : {"per-record", "batch"}) {
        SCOPED_TRACE(engine);
        ASSERT_TRUE(write_settings_file(
            config(), settings_text() + QStringLiteral("[sync]\nengine=%1\n").arg(engine)));
        QProcess p;
        start(p, job_env(nullptr), {"--dry-run", "2200", "DIGI"});
        const Outcome o = finish(p);
        EXPECT_EQ(o.status, 0) << o.err.toStdString();
        // Nothing in these tables calls for the records to go one at a time.
        EXPECT_FALSE(o.err.contains(QStringLiteral("the records go one at a time")))
            << o.err.toStdString();
        QStringList lines = QString::fromLocal8Bit(p.readAllStandardOutput()).split(u'\n');
        ASSERT_FALSE(lines.isEmpty());
        EXPECT_EQ(lines.takeFirst(), "nhc\tfound_by\ttable\tformer_status\tnew_status\tbox");
        lines.removeAll(QString());
        printed.push_back(lines);
        lines.sort();
        EXPECT_EQ(lines, expected);
        std::map<QString, QString> f = last_summary(o.err);
        EXPECT_EQ(f["result"], QStringLiteral("dry_run"));
        EXPECT_EQ(f["changed"], QStringLiteral("9"));
        EXPECT_EQ(f["inserted"], QStringLiteral("2"));
        EXPECT_EQ(checksums(), before) << "a dry run wrote";
        for (const char* time : {"started", "seconds", "waited"})
            f.erase(QString::fromLatin1(time));
        counts.push_back(f);
    }
    EXPECT_EQ(printed[1], printed[0]) << "the batch engine's lines, then the per-record one's";
    EXPECT_EQ(counts[1], counts[0]);
}

// While a stop waits for the record in hand, which waits for a stock server that has stopped
// answering, a second signal ends the program at once, as the signal does by default.
TEST_F(UnattendedTest, ASecondSignalWhileStoppingEndsAtOnce) {
    add_batch(2300, 2000, 850000);
    std::ifstream pidfile(env("HCS_STOCK_PIDFILE").value_or(""));
    pid_t server = 0;
    pidfile >> server;
    ASSERT_GT(server, 0);
    const auto resume = qScopeGuard([&] { ::kill(server, SIGCONT); });
    QProcess p;
    start(p, job_env(), {"2300", "DIGI"});
    const QDeadlineTimer deadline(kTimeoutMs);
    while (count("SELECT COUNT(*) FROM Norvelo.logs") < 50 && !deadline.hasExpired() &&
           p.state() == QProcess::Running)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop_process(server);
    const auto pid = static_cast<pid_t>(p.processId());
    ::kill(pid, SIGTERM);
    ASSERT_FALSE(p.waitForFinished(1000))
        << "the first signal did not wait for the record: exit " << p.exitCode() << ", "
        << QString::fromLocal8Bit(p.readAllStandardError()).toStdString();
    QElapsedTimer t;
    t.start();
    ::kill(pid, SIGTERM);
    ASSERT_TRUE(p.waitForFinished(10000));
    EXPECT_LT(t.elapsed(), 5000);
    EXPECT_EQ(p.exitStatus(), QProcess::CrashExit) << "not ended by the signal";
}

// A second copy that finds the lock held says so at once, naming the holder's connection, and
// its summary gives the wait apart.
TEST_F(UnattendedTest, AWaitingCopySaysSoAndReportsTheWait) {
    StockAdmin holder;
    const std::string name = std::string("'") + db::stock::kRunLockName + "'";
    ASSERT_EQ(holder.scalar("SELECT GET_LOCK(" + name + ", 0)"), "1");
    const std::string holder_id = holder.scalar("SELECT CONNECTION_ID()");
    QProcess p;
    start(p, job_env(), {"1789", "DIGI"});
    QString err;
    const QDeadlineTimer deadline(kTimeoutMs);
    while (!without_link_warnings(err).contains(u'\n') && !deadline.hasExpired() &&
           p.state() == QProcess::Running) {
        p.waitForReadyRead(100);
        err += QString::fromLocal8Bit(p.readAllStandardError());
    }
    EXPECT_EQ(
        without_link_warnings(err),
        QStringLiteral("actualiza_hcs: waiting for the run lock %1 on the stock "
                       "server, held by its connection %2 (of an account this program's "
                       "account may not see; any account of the server can take the lock); "
                       "giving up after 300 s\n")
            .arg(QLatin1StringView(db::stock::kRunLockName), QString::fromStdString(holder_id)));
    EXPECT_EQ(count("SELECT COUNT(*) FROM Norvelo.logs"), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    holder.exec("DO RELEASE_LOCK(" + name + ")");
    const Outcome o = finish(p);
    EXPECT_EQ(o.status, 0) << o.err.toStdString();
    std::map<QString, QString> f = last_summary(err + o.err);
    EXPECT_EQ(f["result"], QStringLiteral("completed"));
    EXPECT_GE(f["waited"].toDouble(), 1.5);
    EXPECT_GE(f["seconds"].toDouble(), f["waited"].toDouble());
}

} // namespace
} // namespace hcs::test
