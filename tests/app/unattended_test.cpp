// The program as a job runs it, with nobody at a screen: without a display, and on the
// offscreen platform, where every box goes to stderr and the program ends by itself with the
// exit status it would have after the user closed its window; the summary line each automatic
// run writes to stderr; and two copies at once on overlapping batches, which the run lock
// serialises.

#include "admin.h"
#include "db/stock_sql.h"
#include "program_run.h"
#include "test_env.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <map>
#include <memory>

#ifndef HCS_PROGRAM
#error "HCS_PROGRAM must name the program file"
#endif

namespace hcs::test {
namespace {

constexpr int kTimeoutMs = 120000;

class UnattendedTest : public ::testing::Test {
protected:
    void SetUp() override {
        HCS_REQUIRE_SERVERS();
        ASSERT_TRUE(dir_.isValid());
        admin_ = std::make_unique<StockAdmin>();
        admin_->reset_stock();
        peer_reset();
        ASSERT_TRUE(write_settings_file(config(), settings_text()));
    }

    QString config() const { return dir_.filePath(QStringLiteral("config")); }

    // The environment of a job: offscreen unless `platform` is null, when neither a platform
    // nor a display is named.
    QProcessEnvironment job_env(const char* platform = "offscreen") const {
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

    Outcome run(const QStringList& args, const QProcessEnvironment& e) {
        QProcess p;
        start(p, e, args);
        return finish(p);
    }
    Outcome run(const QStringList& args) { return run(args, job_env()); }

    int count(const std::string& sql) { return std::stoi(admin_->scalar(sql)); }

    QTemporaryDir dir_;
    std::unique_ptr<StockAdmin> admin_;
};

#define EXPECT_IN(needle, haystack)                                                                \
    EXPECT_TRUE(QString(haystack).contains(QStringLiteral(needle))) << (haystack).toStdString()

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
         {"actualiza_hcs: production server " + at_closed, "result=error"}},
        {"unknown stage",
         {},
         {},
         true,
         {"1789", "digi"},
         2,
         {"actualiza_hcs: El código de tarea \"digi\"",
          "batch=\"1789\" stage=\"digi\" result=error"}},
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
    const QStringList lines = o.err.split(u'\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 1) << o.err.toStdString();
    const QString& line = lines[0];
    const int logs = count("SELECT COUNT(*) FROM Norvelo.logs");
    const int inserted = count("SELECT COUNT(*) FROM Norvelo.logs WHERE tipo_mensaje = "
                               "'INS_FROM_NORVELO'");
    EXPECT_TRUE(line.startsWith(
        QStringLiteral(
            "actualiza_hcs: batch=\"1789\" stage=\"DIGI\" result=completed records=%1 updated=%2 "
            "inserted=%3 found_by_no_step=%3 not_updated=0 without_log=0 seconds=")
            .arg(logs)
            .arg(logs - inserted)
            .arg(inserted)))
        << line.toStdString();
    EXPECT_GT(logs, 0);

    const Outcome daily = run({"1800", "DIGI"});
    ASSERT_EQ(daily.status, 0);
    EXPECT_IN("batch=\"1800\" stage=\"DIGI\" result=daily_batch records=0 ", daily.err);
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
    EXPECT_IN("Otra copia del programa está actualizando el stock", o.err);
    EXPECT_IN("no terminó en 1 s; no se ha cambiado nada", o.err);
    EXPECT_IN("result=error records=0 ", o.err);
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

} // namespace
} // namespace hcs::test
