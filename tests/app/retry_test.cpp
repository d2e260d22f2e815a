// A run killed part-way and started again, as a job scheduler's retry does: the retry finishes
// the run from its journal, and the stock and log tables end as one uninterrupted run leaves
// them. The program kills itself at a named point of a record's statements (HCS_KILL_AT, a
// kill point of the test build), so that each case stops at the same place every time.

#include "admin.h"
#include "db/stock_sql.h"
#include "program_run.h"
#include "test_env.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <memory>

namespace hcs::test {
namespace {

constexpr int kRecords = 10;
constexpr int kDigiBatch = 3100;
constexpr int kExportBatch = 3101;
constexpr int kOtherBatch = 3102;

int first_of(int batch) {
    return 910000 + (batch - kDigiBatch) * 100;
}

class RetryTest : public ::testing::Test {
protected:
    void SetUp() override {
        HCS_REQUIRE_SERVERS();
        ASSERT_TRUE(dir_.isValid());
        admin_ = std::make_unique<StockAdmin>();
        ASSERT_TRUE(write_settings_file(config(), settings_text()));
    }

    QString config() const { return dir_.filePath(QStringLiteral("config")); }
    QString state() const { return dir_.filePath(QStringLiteral("state")); }
    QString journals() const { return state() + QStringLiteral("/actualiza_hcs"); }

    // A job's environment; its journals in this test's own state folder.
    QProcessEnvironment job_env(const QString& kill_at = {}) const {
        QProcessEnvironment e = program_environment(dir_.path(), config());
        e.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        e.insert(QStringLiteral("XDG_STATE_HOME"), state());
        if (!kill_at.isEmpty())
            e.insert(QStringLiteral("HCS_KILL_AT"), kill_at);
        return e;
    }

    Outcome run(const QStringList& args, const QProcessEnvironment& e) {
        QProcess p;
        if (!start_program(p, e, args))
            return {};
        return finish_program(p);
    }
    Outcome run(const QStringList& args) { return run(args, job_env()); }

    // The stock server, the stand-in and the state folder as the fixture has them, with the
    // batches of `batches` seeded.
    void fresh_fixture(std::initializer_list<int> batches) {
        admin_->reset_stock();
        QDir(state()).removeRecursively();
        peer_reset();
        for (int b : batches)
            seed_retry_batch(*admin_, b, first_of(b), kRecords);
    }

    // The tables one uninterrupted run of `batch` and `stage` leaves on the fixture.
    std::string uninterrupted(int batch, const char* stage) {
        fresh_fixture({batch});
        const Outcome o = run({QString::number(batch), QString::fromLatin1(stage)});
        EXPECT_EQ(o.status, 0) << o.err.toStdString();
        return stock_snapshot(*admin_);
    }

    // Runs `batch` `stage` until it kills itself at `kill_at`.
    void killed_at(int batch, const char* stage, const QString& kill_at) {
        const Outcome o =
            run({QString::number(batch), QString::fromLatin1(stage)}, job_env(kill_at));
        ASSERT_TRUE(o.crashed) << "not killed at " << kill_at.toStdString() << ": "
                               << o.err.toStdString();
    }

    QStringList journal_files(const QString& pattern = QStringLiteral("*")) const {
        return QDir(journals()).entryList({pattern}, QDir::Files);
    }

    QTemporaryDir dir_;
    std::unique_ptr<StockAdmin> admin_;
};

#define EXPECT_IN(needle, haystack)                                                                \
    EXPECT_TRUE(QString(haystack).contains(needle)) << (haystack).toStdString()

// Each kill point of a record, for a batch whose records are updated and inserted, with a
// stage whose repeated run would insert again (EXPOR: a record at 4 is found by no step) and
// one whose repeated run would log again (DIGI).
TEST_F(RetryTest, ARetryAfterAKillLeavesTheTablesOfOneUninterruptedRun) {
    const struct {
        const char* kill_at;
        int resumed; // records the retry takes over
        int from;    // the first record the interrupted run did not finish; 0: none
    } points[] = {
        {"box_lookup:4", 3, 4},   // record 4 looked up, nothing of it written
        {"before_write:3", 3, 3}, // record 3 journaled, not written
        {"before_log:3", 3, 3},   // record 3 written, its log row not
        {"after_log:3", 3, 3},    // record 3 logged, the journal not told
        {"between:3", 3, 4},      // record 3 finished, record 4 not begun
        {"before_log:1", 1, 1},   // the first record
        {"after_log:10", 10, 10}, // the last record logged, the journal not told
        {"between:10", 10, 0},    // every record finished, the run not marked complete
    };
    for (const auto& [batch, stage] : {std::pair{kExportBatch, "EXPOR"}, {kDigiBatch, "DIGI"}}) {
        const std::string expected = uninterrupted(batch, stage);
        for (const auto& p : points) {
            SCOPED_TRACE(std::string(stage) + " killed at " + p.kill_at);
            fresh_fixture({batch});
            killed_at(batch, stage, QString::fromLatin1(p.kill_at));
            ASSERT_EQ(journal_files(QStringLiteral("*.journal")).size(), 1);

            const Outcome retry = run({QString::number(batch), QString::fromLatin1(stage)});
            EXPECT_EQ(retry.status, 0) << retry.err.toStdString();
            EXPECT_IN(
                QStringLiteral("continuing the interrupted run of its journal %1/").arg(journals()),
                retry.err);
            if (p.from != 0) {
                EXPECT_IN(QStringLiteral("continuing from record %1 (HC %2)")
                              .arg(p.from)
                              .arg(first_of(batch) + p.from - 1),
                          retry.err);
            } else {
                EXPECT_FALSE(retry.err.contains(QStringLiteral("continuing from")));
            }
            EXPECT_IN(QStringLiteral("result=completed records=%1 ").arg(kRecords), retry.err);
            EXPECT_IN(QStringLiteral(" resumed=%1").arg(p.resumed), retry.err);
            EXPECT_EQ(stock_snapshot(*admin_), expected);
            EXPECT_TRUE(journal_files(QStringLiteral("*.journal")).isEmpty())
                << "the journal was not marked complete";
            EXPECT_EQ(journal_files(QStringLiteral("*.done")).size(), 1);
        }
    }
}

// A retry against another stock server, or of another batch, starts its own journal and leaves
// the interrupted one alone; the interrupted run is then finished by its own retry.
TEST_F(RetryTest, AnotherServerOrBatchLeavesTheInterruptedJournalAlone) {
    const std::string expected = uninterrupted(kExportBatch, "EXPOR");

    // The mirror server as the other stock server, with the stock account and its grants for
    // the length of the test (tests/servers/servers.sh gives the mirror its own account only).
    StockAdmin mirror("mirror");
    const std::string account = "'" + env("HCS_STOCK_USER").value_or("") + "'@'127.0.0.1'";
    mirror.exec("CREATE OR REPLACE USER " + account + " IDENTIFIED BY " +
                sql_literal(env("HCS_STOCK_PASSWORD").value_or("")));
    for (const char* table : {"stock_hcs_act", "stock_hcs_pasv"})
        mirror.exec(std::string("GRANT SELECT (id, nhc, caja, fecha_hora, activo, estado), "
                                "INSERT (nhc, caja, fecha_hora, activo, estado), "
                                "UPDATE (activo, estado) ON Norvelo.") +
                    table + " TO " + account);
    mirror.exec("GRANT SELECT (usuario, descripcion, fecha_hora, tipo_mensaje), "
                "INSERT (usuario, descripcion, fecha_hora, tipo_mensaje) ON Norvelo.logs TO " +
                account);
    struct Ungrant {
        StockAdmin& m;
        std::string a;
        ~Ungrant() {
            m.exec("DROP USER IF EXISTS " + a);
            m.reset_stock();
        }
    } ungrant{mirror, account};
    mirror.reset_stock();

    fresh_fixture({kExportBatch, kOtherBatch});
    seed_retry_batch(mirror, kExportBatch, first_of(kExportBatch), kRecords, false);
    const int mirror_port = std::stoi(env("HCS_MIRROR_PORT").value_or("0"));
    killed_at(kExportBatch, "EXPOR", QStringLiteral("before_log:3"));
    const QStringList interrupted = journal_files();
    ASSERT_EQ(interrupted.size(), 1);

    ASSERT_TRUE(write_settings_file(
        config(), settings_text({{"stock", mirror_port}, {"stock_mirror", mirror_port}})));
    const Outcome elsewhere = run({QString::number(kExportBatch), QStringLiteral("EXPOR")});
    EXPECT_EQ(elsewhere.status, 0) << elsewhere.err.toStdString();
    EXPECT_IN(QStringLiteral(" resumed=0"), elsewhere.err);
    EXPECT_FALSE(elsewhere.err.contains(QStringLiteral("continuing")));
    EXPECT_EQ(stock_snapshot(mirror), expected) << "the other server's run is a whole run";

    ASSERT_TRUE(write_settings_file(config(), settings_text()));
    const Outcome other = run({QString::number(kOtherBatch), QStringLiteral("EXPOR")});
    EXPECT_EQ(other.status, 0) << other.err.toStdString();
    EXPECT_IN(QStringLiteral(" resumed=0"), other.err);
    EXPECT_TRUE(journal_files().contains(interrupted[0])) << "the interrupted journal went";

    const Outcome retry = run({QString::number(kExportBatch), QStringLiteral("EXPOR")});
    EXPECT_EQ(retry.status, 0) << retry.err.toStdString();
    EXPECT_IN(QStringLiteral(" resumed=3"), retry.err);
    // The other batch's rows and log rows come between; the interrupted batch's are its own.
    const std::string both = stock_snapshot(*admin_);
    fresh_fixture({kExportBatch, kOtherBatch});
    ASSERT_EQ(run({QString::number(kExportBatch), QStringLiteral("EXPOR")}).status, 0);
    ASSERT_EQ(run({QString::number(kOtherBatch), QStringLiteral("EXPOR")}).status, 0);
    const auto sorted_lines = [](const std::string& s) {
        QStringList l = QString::fromStdString(s).split(u'\n');
        l.sort();
        return l.join(u'\n').toStdString();
    };
    EXPECT_EQ(sorted_lines(both), sorted_lines(stock_snapshot(*admin_)));
}

// A retry started while the interrupted copy still holds the run lock (a hung process; here
// another session) waits for it as any second copy does, without opening the journal; once the
// lock is free it continues the journal.
TEST_F(RetryTest, ARetryWaitsForTheLockBeforeItOpensTheJournal) {
    fresh_fixture({kDigiBatch});
    killed_at(kDigiBatch, "DIGI", QStringLiteral("between:3"));
    QFile journal(journals() + u'/' + journal_files().value(0));
    ASSERT_TRUE(journal.open(QIODevice::ReadOnly));
    const QByteArray interrupted = journal.readAll();
    journal.close();
    const std::string after_kill = stock_snapshot(*admin_);

    ASSERT_TRUE(
        write_settings_file(config(), settings_text({}, QStringLiteral("lock_timeout=1\n"))));
    StockAdmin holder;
    const std::string name = std::string("'") + db::stock::kRunLockName + "'";
    ASSERT_EQ(holder.scalar("SELECT GET_LOCK(" + name + ", 0)"), "1");
    const Outcome waited = run({QString::number(kDigiBatch), QStringLiteral("DIGI")});
    holder.exec("DO RELEASE_LOCK(" + name + ")");
    EXPECT_EQ(waited.status, 2) << waited.err.toStdString();
    EXPECT_IN(QStringLiteral("del servidor de stock lo tiene la conexión"), waited.err);
    EXPECT_FALSE(waited.err.contains(QStringLiteral("continuing"))) << waited.err.toStdString();
    ASSERT_TRUE(journal.open(QIODevice::ReadOnly));
    EXPECT_EQ(journal.readAll(), interrupted) << "the journal was touched without the lock";
    journal.close();
    EXPECT_EQ(stock_snapshot(*admin_), after_kill);

    const Outcome retry = run({QString::number(kDigiBatch), QStringLiteral("DIGI")});
    EXPECT_EQ(retry.status, 0) << retry.err.toStdString();
    EXPECT_IN(QStringLiteral(" resumed=3"), retry.err);
}

// A last entry cut short (the machine stopped while it was written, so nothing it named was
// sent) is no damage: the retry cuts it off and continues, and a retry of that retry finds a
// whole journal.
TEST_F(RetryTest, ALastEntryCutShortIsDroppedAndTheRunContinues) {
    const std::string expected = uninterrupted(kExportBatch, "EXPOR");
    fresh_fixture({kExportBatch});
    killed_at(kExportBatch, "EXPOR", QStringLiteral("between:3"));
    QFile journal(journals() + u'/' + journal_files().value(0));
    ASSERT_TRUE(journal.open(QIODevice::Append));
    journal.write("{\"at\":4,\"n\":1,\"op\":\"ins");
    journal.close();
    killed_at(kExportBatch, "EXPOR", QStringLiteral("between:2"));
    const Outcome retry = run({QString::number(kExportBatch), QStringLiteral("EXPOR")});
    EXPECT_EQ(retry.status, 0) << retry.err.toStdString();
    EXPECT_IN(QStringLiteral(" resumed=5"), retry.err);
    EXPECT_EQ(stock_snapshot(*admin_), expected);
}

// A journal that cannot be used is refused before anything is written, with the way to set it
// aside; --fresh then sets it aside and runs the batch anew, as a run without a journal does.
TEST_F(RetryTest, AnUnusableJournalIsRefusedUntilSetAside) {
    const struct {
        const char* name;
        const char* reason;
        std::function<QByteArray(QByteArray)> damage;
    } cases[] = {
        {"a line cut short in the middle", "está dañada",
         [](QByteArray j) {
             QList<QByteArray> lines = j.split('\n');
             lines[2].chop(5);
             return lines.join('\n');
         }},
        {"the header of another batch", "es de otra ejecución",
         [](QByteArray j) {
             return j.replace(QByteArray("\"batch\":\"3100\""), QByteArray("\"batch\":\"3199\""));
         }},
        {"not a journal", "no es de un diario",
         [](QByteArray j) {
             QList<QByteArray> lines = j.split('\n');
             lines[1] = "{\"x\":1}";
             return lines.join('\n');
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_fixture({kDigiBatch});
        killed_at(kDigiBatch, "DIGI", QStringLiteral("between:3"));
        const QStringList files = journal_files();
        ASSERT_EQ(files.size(), 1);
        QFile f(journals() + u'/' + files[0]);
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        const QByteArray damaged = c.damage(f.readAll());
        ASSERT_TRUE(f.resize(0));
        f.write(damaged);
        f.close();
        const std::string after_kill = stock_snapshot(*admin_);

        const Outcome refused = run({QString::number(kDigiBatch), QStringLiteral("DIGI")});
        EXPECT_EQ(refused.status, 1) << refused.err.toStdString();
        EXPECT_IN(QString::fromUtf8(c.reason), refused.err);
        EXPECT_IN(QStringLiteral("arranque el programa con --fresh"), refused.err);
        EXPECT_IN(QStringLiteral("result=not_started reason=journal records=0 "), refused.err);
        EXPECT_EQ(stock_snapshot(*admin_), after_kill) << "the refused run changed something";

        const Outcome fresh =
            run({QStringLiteral("--fresh"), QString::number(kDigiBatch), QStringLiteral("DIGI")});
        EXPECT_EQ(fresh.status, 0) << fresh.err.toStdString();
        EXPECT_IN(QStringLiteral("result=completed records=%1 ").arg(kRecords), fresh.err);
        EXPECT_IN(QStringLiteral(" resumed=0"), fresh.err);
        EXPECT_EQ(journal_files(QStringLiteral("*.set-aside")).size(), 1);
        EXPECT_EQ(journal_files(QStringLiteral("*.done")).size(), 1);
    }
}

// A state folder where no journal can be made stops the run before its first write.
TEST_F(RetryTest, AnUnwritableStateFolderStopsTheRunBeforeItsFirstWrite) {
    fresh_fixture({kExportBatch});
    const std::string before = stock_snapshot(*admin_);
    QFile blocker(state());
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly)); // a file where the folder should be
    blocker.close();
    const Outcome o = run({QString::number(kExportBatch), QStringLiteral("EXPOR")});
    EXPECT_EQ(o.status, 1) << o.err.toStdString();
    EXPECT_IN(QStringLiteral("No se puede escribir el diario de ejecución"), o.err);
    EXPECT_IN(QStringLiteral("no se ha cambiado nada"), o.err);
    EXPECT_IN(QStringLiteral("result=not_started reason=journal records=0 "), o.err);
    EXPECT_EQ(stock_snapshot(*admin_), before);
}

// A complete journal is kept for [sync] journal_days days; an unfinished one of another batch
// is kept whatever its age.
TEST_F(RetryTest, CompleteJournalsGoAfterTheirDays) {
    fresh_fixture({kDigiBatch, kOtherBatch});
    killed_at(kOtherBatch, "DIGI", QStringLiteral("between:1"));
    ASSERT_EQ(run({QString::number(kDigiBatch), QStringLiteral("DIGI")}).status, 0);
    const QString done = journals() + u'/' + journal_files(QStringLiteral("*.done")).value(0);
    const QString unfinished =
        journals() + u'/' + journal_files(QStringLiteral("*.journal")).value(0);
    const QDateTime old = QDateTime::currentDateTime().addDays(-3);
    for (const QString& path : {done, unfinished}) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        ASSERT_TRUE(f.setFileTime(old, QFileDevice::FileModificationTime));
    }
    ASSERT_TRUE(write_settings_file(config(),
                                    settings_text() + QStringLiteral("[sync]\njournal_days=5\n")));
    ASSERT_EQ(run({QString::number(kDigiBatch), QStringLiteral("DIGI")}).status, 0);
    EXPECT_TRUE(QFile::exists(done)) << "removed before its days";
    ASSERT_TRUE(write_settings_file(config(),
                                    settings_text() + QStringLiteral("[sync]\njournal_days=2\n")));
    ASSERT_EQ(run({QString::number(kDigiBatch), QStringLiteral("DIGI")}).status, 0);
    EXPECT_FALSE(QFile::exists(done)) << "kept after its days";
    EXPECT_TRUE(QFile::exists(unfinished)) << "an unfinished journal of another batch went";
    EXPECT_EQ(QFile::permissions(unfinished),
              QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser);
    EXPECT_EQ(QFile::permissions(journals()), QFile::ReadOwner | QFile::WriteOwner |
                                                  QFile::ExeOwner | QFile::ReadUser |
                                                  QFile::WriteUser | QFile::ExeUser);
}

} // namespace
} // namespace hcs::test
