// A run killed part-way and started again, as a job scheduler's retry does: the retry finishes
// the run from its journal, and the stock and log tables end as one uninterrupted run leaves
// them. The program kills itself at a named point of a record's statements (HCS_KILL_AT, a
// kill point of the test build), so that each case stops at the same place every time.

#include "admin.h"
#include "db/stock_sql.h"
#include "program_run.h"
#include "test_env.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace hcs::test {
namespace {

constexpr int kRecords = 10;
constexpr int kDigiBatch = 3100;
constexpr int kExportBatch = 3101;
constexpr int kOtherBatch = 3102;

int first_of(int batch) {
    return 910000 + (batch - kDigiBatch) * 100;
}

class RetryTest : public ProgramRunTest {
protected:
    void SetUp() override {
        ProgramRunTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_TRUE(write_settings_file(config(), settings_text() + per_record_sync()));
    }

    QString state() const { return dir_.filePath(QStringLiteral("state")); }
    QString journals() const { return state() + QStringLiteral("/actualiza_hcs"); }

    // A job's environment; its journals in this test's own state folder; `kill_at` as
    // HCS_KILL_AT.
    QProcessEnvironment job_env() const override { return job_env(QString()); }
    QProcessEnvironment job_env(const QString& kill_at) const {
        return with_journals(ProgramRunTest::job_env(), state(), kill_at);
    }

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
};

#define EXPECT_IN(needle, haystack)                                                                \
    EXPECT_TRUE(QString(haystack).contains(needle)) << (haystack).toStdString()

// A kill point of a run and what its retry takes over.
struct KillPoint {
    QString kill_at;
    int resumed; // records the retry takes over
    int from;    // the first record the interrupted run did not finish; 0: none
};

// The sweep: every kill point of every record of the batch (before its first write, with its
// journal entry on disk but nothing sent, with its write done and its log row not, with its log
// row written and the journal not told, finished and journaled), the making of the journal's
// file, and the end of a run whose journal is not yet marked complete.
std::vector<KillPoint> every_kill_point() {
    std::vector<KillPoint> points;
    for (int r = 1; r <= kRecords; ++r) {
        const QString n = QString::number(r);
        points.push_back({QStringLiteral("box_lookup:") + n, r - 1, r});
        points.push_back({QStringLiteral("before_write:") + n, r, r});
        points.push_back({QStringLiteral("before_log:") + n, r, r});
        points.push_back({QStringLiteral("after_log:") + n, r, r});
        points.push_back({QStringLiteral("between:") + n, r, r == kRecords ? 0 : r + 1});
    }
    points.push_back({QStringLiteral("journal_made:1"), 1, 1});
    points.push_back({QStringLiteral("completing:1"), kRecords, 0});
    return points;
}

// Each kill point, for a batch whose records are updated and inserted, with a stage whose
// repeated run would insert again (EXPOR: a record at 4 is found by no step) and one whose
// repeated run would log again (DIGI): the retry leaves the tables of one uninterrupted run.
TEST_F(RetryTest, ARetryAfterAKillAtAnyPointLeavesTheTablesOfOneUninterruptedRun) {
    for (const auto& [batch, stage] : {std::pair{kExportBatch, "EXPOR"}, {kDigiBatch, "DIGI"}}) {
        const std::string expected = uninterrupted(batch, stage);
        for (const KillPoint& p : every_kill_point()) {
            SCOPED_TRACE(std::string(stage) + " killed at " + p.kill_at.toStdString());
            fresh_fixture({batch});
            killed_at(batch, stage, p.kill_at);
            if (p.resumed == 0) {
                EXPECT_TRUE(journal_files().isEmpty()) << "a journal before the first write";
            } else {
                ASSERT_EQ(journal_files(QStringLiteral("*.journal")).size(), 1);
            }
            EXPECT_TRUE(journal_files(QStringLiteral("*.tmp")).isEmpty());

            const Outcome retry = run({QString::number(batch), QString::fromLatin1(stage)});
            EXPECT_EQ(retry.status, 0) << retry.err.toStdString();
            if (p.resumed != 0) {
                EXPECT_IN(QStringLiteral("continuing the interrupted run of its journal %1/")
                              .arg(journals()),
                          retry.err);
            }
            if (p.from != 0 && p.resumed != 0) {
                EXPECT_IN(QStringLiteral("continuing from record %1 (HC %2)")
                              .arg(p.from)
                              .arg(first_of(batch) + p.from - 1),
                          retry.err);
            } else {
                EXPECT_FALSE(retry.err.contains(QStringLiteral("continuing from")));
            }
            EXPECT_IN(QStringLiteral("result=completed records=%1 ").arg(kRecords), retry.err);
            EXPECT_IN(QStringLiteral(" resumed=%1 ").arg(p.resumed), retry.err);
            EXPECT_EQ(stock_snapshot(*admin_), expected);
            EXPECT_TRUE(journal_files(QStringLiteral("*.journal")).isEmpty())
                << "the journal was not marked complete";
            EXPECT_EQ(journal_files(QStringLiteral("*.done")).size(), 1);
        }
    }
}

// The record in doubt is told apart by the ids the tables had before its write, not by the
// clock or a text compare: a log table whose fecha_hora is text (where "9:0:10" < "9:0:9"), and
// the same batch run just before within the same second, change nothing.
TEST_F(RetryTest, TheRecordInDoubtIsFoundByIdsWhateverTheTimesSay) {
    const std::string once = uninterrupted(kDigiBatch, "DIGI");
    ASSERT_EQ(run({QString::number(kDigiBatch), QStringLiteral("DIGI")}).status, 0);
    const std::string twice = stock_snapshot(*admin_);
    ASSERT_NE(once, twice);

    for (const char* point : {"before_log:3", "after_log:3", "after_log:1", "before_log:10"}) {
        SCOPED_TRACE(point);
        // The same batch run once to its end, then again at once, killed part-way.
        fresh_fixture({kDigiBatch});
        ASSERT_EQ(run({QString::number(kDigiBatch), QStringLiteral("DIGI")}).status, 0);
        killed_at(kDigiBatch, "DIGI", QString::fromLatin1(point));
        const Outcome retry = run({QString::number(kDigiBatch), QStringLiteral("DIGI")});
        EXPECT_EQ(retry.status, 0) << retry.err.toStdString();
        EXPECT_EQ(stock_snapshot(*admin_), twice);
    }

    admin_->exec("ALTER TABLE Norvelo.logs MODIFY fecha_hora VARCHAR(32) NULL");
    const auto restore = qScopeGuard(
        [&] { admin_->exec("ALTER TABLE Norvelo.logs MODIFY fecha_hora DATETIME NULL"); });
    for (const char* point : {"after_log:2", "after_log:5", "before_log:4"}) {
        SCOPED_TRACE(std::string("text fecha_hora, killed at ") + point);
        fresh_fixture({kDigiBatch});
        killed_at(kDigiBatch, "DIGI", QString::fromLatin1(point));
        const Outcome retry = run({QString::number(kDigiBatch), QStringLiteral("DIGI")});
        EXPECT_EQ(retry.status, 0) << retry.err.toStdString();
        EXPECT_EQ(stock_snapshot(*admin_), once);
    }
}

// Two copies started together, as two schedulers (or a scheduler and a person) may, after a
// kill or not: the one that gets the run lock finishes the run; the other waits, finds it just
// completed by the copy it waited for, and does nothing. The first is held at its very end
// (its summary line written, its journal not yet marked complete, the lock held) while the
// second starts and waits, so that the first is the one that gets the lock.
TEST_F(RetryTest, TwoCopiesStartedTogetherRunTheBatchOnce) {
    const std::string expected = uninterrupted(kDigiBatch, "DIGI");
    for (const bool after_a_kill : {true, false}) {
        SCOPED_TRACE(after_a_kill ? "two retries" : "two first runs");
        fresh_fixture({kDigiBatch});
        if (after_a_kill)
            killed_at(kDigiBatch, "DIGI", QStringLiteral("between:3"));
        QProcess a, b;
        const QStringList args{QString::number(kDigiBatch), QStringLiteral("DIGI")};
        ASSERT_TRUE(start_program(a, job_env(QStringLiteral("completing:1:stop")), args));
        ASSERT_TRUE(wait_until_stopped(a)) << a.readAllStandardError().toStdString();
        ASSERT_TRUE(start_program(b, job_env(), args));
        QByteArray waiting;
        for (QDeadlineTimer deadline(60000); !waiting.contains("waiting for the run lock");
             waiting += b.readAllStandardError()) {
            ASSERT_FALSE(deadline.hasExpired()) << waiting.toStdString();
            b.waitForReadyRead(100);
        }
        ::kill(static_cast<pid_t>(a.processId()), SIGCONT);
        const Outcome first = finish_program(a);
        const Outcome second = finish_program(b);
        EXPECT_EQ(first.status, 0) << first.err.toStdString();
        EXPECT_EQ(second.status, 0) << second.err.toStdString();
        EXPECT_IN(QStringLiteral(" result=completed "), first.err);
        EXPECT_IN(QStringLiteral(" result=already_done records=0 changed=0 "), second.err);
        EXPECT_IN(QStringLiteral("has just completed batch %1 stage DIGI").arg(kDigiBatch),
                  second.err);
        EXPECT_EQ(stock_snapshot(*admin_), expected);
    }
}

// A stop signal while the run waits for the run lock ends it at once, with its summary line and
// status 3, before anything is read under the lock or written.
TEST_F(RetryTest, AStopWhileWaitingForTheLockEndsTheRunAtOnce) {
    fresh_fixture({kDigiBatch});
    const std::string before = stock_snapshot(*admin_);
    StockAdmin holder;
    const std::string name = std::string("'") + db::stock::kRunLockName + "'";
    ASSERT_EQ(holder.scalar("SELECT GET_LOCK(" + name + ", 0)"), "1");
    QProcess p;
    ASSERT_TRUE(start_program(p, job_env(), {QString::number(kDigiBatch), QStringLiteral("DIGI")}));
    QByteArray err;
    for (QDeadlineTimer deadline(60000); !err.contains("waiting for the run lock");
         err += p.readAllStandardError()) {
        ASSERT_FALSE(deadline.hasExpired()) << err.toStdString();
        p.waitForReadyRead(100);
    }
    ::kill(static_cast<pid_t>(p.processId()), SIGTERM);
    ASSERT_TRUE(p.waitForFinished(10000)) << "the signal did not end the wait";
    err += p.readAllStandardError();
    holder.exec("DO RELEASE_LOCK(" + name + ")");
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(p.exitCode(), 3) << err.toStdString();
    EXPECT_IN(QStringLiteral(" result=stopped records=0 changed=0 "), QString::fromLocal8Bit(err));
    EXPECT_TRUE(journal_files().isEmpty());
    EXPECT_EQ(stock_snapshot(*admin_), before);
}

// A run begun from one start (here a shell's, journals in ~/.local/state) and retried from
// another that keeps them elsewhere (the systemd unit's XDG_STATE_HOME) is continued where its
// journal is: the retry finds it there and finishes the run.
TEST_F(RetryTest, ARetryStartedOtherwiseContinuesTheJournalWhereItIs) {
    const std::string expected = uninterrupted(kExportBatch, "EXPOR");
    fresh_fixture({kExportBatch});
    const QString home = dir_.filePath(QStringLiteral("home"));
    ASSERT_TRUE(QDir().mkpath(home));
    QProcessEnvironment shell = job_env(QStringLiteral("between:3"));
    shell.remove(QStringLiteral("XDG_STATE_HOME"));
    shell.insert(QStringLiteral("HOME"), home);
    const Outcome killed = run({QString::number(kExportBatch), QStringLiteral("EXPOR")}, shell);
    ASSERT_TRUE(killed.crashed) << killed.err.toStdString();
    const QString shell_folder = home + QStringLiteral("/.local/state/actualiza_hcs");
    ASSERT_EQ(QDir(shell_folder).entryList({QStringLiteral("*.journal")}).size(), 1);

    QProcessEnvironment unit = job_env();
    unit.insert(QStringLiteral("HOME"), home);
    const Outcome retry = run({QString::number(kExportBatch), QStringLiteral("EXPOR")}, unit);
    EXPECT_EQ(retry.status, 0) << retry.err.toStdString();
    EXPECT_IN(QStringLiteral("the unfinished run journal of this run is in %1").arg(shell_folder),
              retry.err);
    EXPECT_IN(QStringLiteral(" resumed=3 "), retry.err);
    EXPECT_EQ(stock_snapshot(*admin_), expected);
    EXPECT_EQ(QDir(shell_folder).entryList({QStringLiteral("*.done")}).size(), 1);
}

// A journal folder that is not the user's own, or that others may write to, is refused with
// its path before anything is written, and so is a journal file others may write to or a link.
TEST_F(RetryTest, AJournalFolderOrFileOthersControlIsRefused) {
    const struct {
        const char* name;
        const char* reason;
        std::function<void(const QString& folder)> plant;
    } cases[] = {
        {"the folder belongs to another user", "pertenece a otro usuario",
         [](const QString& f) {
             ASSERT_EQ(::chown(QFile::encodeName(f).constData(), 65534, 65534), 0);
         }},
        {"others may write to the folder", "otros usuarios pueden escribir",
         [](const QString& f) { ASSERT_EQ(::chmod(QFile::encodeName(f).constData(), 0777), 0); }},
        {"the folder is a link", "enlace simbólico",
         [](const QString& f) {
             ASSERT_TRUE(QDir().rename(f, f + QStringLiteral(".real")));
             ASSERT_TRUE(QFile::link(f + QStringLiteral(".real"), f));
         }},
        {"others may write to the journal", "otros usuarios pueden escribir en él",
         [](const QString& f) {
             for (const QString& j : QDir(f).entryList({QStringLiteral("*.journal")}))
                 ASSERT_EQ(::chmod(QFile::encodeName(f + u'/' + j).constData(), 0666), 0);
         }},
        {"the journal is a link to another user's file", "enlace simbólico",
         [](const QString& f) {
             for (const QString& j : QDir(f).entryList({QStringLiteral("*.journal")})) {
                 ASSERT_TRUE(QFile::rename(f + u'/' + j, f + QStringLiteral("/planted")));
                 ASSERT_TRUE(QFile::link(f + QStringLiteral("/planted"), f + u'/' + j));
             }
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_fixture({kDigiBatch});
        killed_at(kDigiBatch, "DIGI", QStringLiteral("between:3"));
        c.plant(journals());
        const std::string after_kill = stock_snapshot(*admin_);
        const Outcome o = run({QString::number(kDigiBatch), QStringLiteral("DIGI")});
        EXPECT_EQ(o.status, 1) << o.err.toStdString();
        EXPECT_IN(QString::fromUtf8(c.reason), o.err);
        EXPECT_IN(journals(), o.err);
        EXPECT_IN(QStringLiteral("result=not_started reason=journal records=0 "), o.err);
        EXPECT_EQ(stock_snapshot(*admin_), after_kill);
        ::chmod(QFile::encodeName(state()).constData(), 0700);
        QFile::remove(journals());
        QDir(journals() + QStringLiteral(".real")).removeRecursively();
    }
}

// The journal's folder removed while the run goes on (the process stopped between two
// records, the folder removed, the process let go): the run notices at its next record and
// stops, saying so, rather than go on writing into a file nobody can read again.
TEST_F(RetryTest, AJournalRemovedWhileTheRunGoesOnStopsTheRun) {
    fresh_fixture({kExportBatch});
    QProcess p;
    ASSERT_TRUE(start_program(p, job_env(QStringLiteral("between:3:stop")),
                              {QString::number(kExportBatch), QStringLiteral("EXPOR")}));
    ASSERT_TRUE(wait_until_stopped(p)) << "the program ended before its stop";
    ASSERT_TRUE(QDir(journals()).removeRecursively());
    ::kill(static_cast<pid_t>(p.processId()), SIGCONT);
    const Outcome o = finish_program(p);
    EXPECT_EQ(o.status, 2) << o.err.toStdString();
    EXPECT_IN(QStringLiteral("se borró mientras la ejecución seguía"), o.err);
    EXPECT_IN(QStringLiteral("result=error records=10 changed=3 "), o.err);
}

// A full state folder: the run stops before its first write, naming the cause, and leaves no
// journal (nor an empty one) behind; once there is room again the run goes through. A folder
// that fills part-way stops the run at the record it cannot journal (exit 2, the cause named);
// once there is room again the retry finishes it as one uninterrupted run would have.
TEST_F(RetryTest, AFullStateFolderStopsTheRunAndLeavesNothingThatBlocksTheNext) {
    constexpr int kLong = 40; // records whose journal outgrows one page of the folder
    const auto long_batch = [&] {
        admin_->reset_stock();
        peer_reset();
        seed_retry_batch(*admin_, kOtherBatch, first_of(kOtherBatch), kLong);
    };
    long_batch();
    QDir(state()).removeRecursively();
    ASSERT_EQ(run({QString::number(kOtherBatch), QStringLiteral("EXPOR")}).status, 0);
    const std::string long_expected = stock_snapshot(*admin_);

    fresh_fixture({kExportBatch});
    const std::string before = stock_snapshot(*admin_);
    ASSERT_TRUE(QDir().mkpath(state()));
    QProcess mount;
    mount.start(QStringLiteral("mount"),
                {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                 QStringLiteral("size=16k"), QStringLiteral("tmpfs"), state()});
    if (!mount.waitForFinished() || mount.exitStatus() != QProcess::NormalExit ||
        mount.exitCode() != 0)
        GTEST_SKIP() << "no tmpfs can be mounted here: "
                     << mount.readAllStandardError().toStdString();
    const auto unmount =
        qScopeGuard([&] { QProcess::execute(QStringLiteral("umount"), {state()}); });
    QFile filler(state() + QStringLiteral("/filler"));
    ASSERT_TRUE(filler.open(QIODevice::WriteOnly));
    ASSERT_TRUE(QDir().mkpath(journals()));
    while (filler.write(QByteArray(4096, 'x')) > 0 && filler.flush()) {
    }
    filler.close();

    const Outcome full = run({QString::number(kExportBatch), QStringLiteral("EXPOR")});
    EXPECT_EQ(full.status, 1) << full.err.toStdString();
    EXPECT_IN(QString::fromLocal8Bit(std::strerror(ENOSPC)), full.err);
    EXPECT_IN(QStringLiteral("result=not_started reason=journal records=10 "), full.err);
    EXPECT_TRUE(journal_files().isEmpty()) << journal_files().join(u' ').toStdString();
    EXPECT_EQ(stock_snapshot(*admin_), before);

    ASSERT_TRUE(filler.remove());
    const Outcome retry = run({QString::number(kExportBatch), QStringLiteral("EXPOR")});
    EXPECT_EQ(retry.status, 0) << retry.err.toStdString();
    EXPECT_IN(QStringLiteral("result=completed records=10 "), retry.err);

    // One page left: the journal fills it part-way through the long batch.
    long_batch();
    QDir(journals()).removeRecursively();
    ASSERT_TRUE(QDir().mkpath(journals()));
    ASSERT_TRUE(filler.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
    while (filler.write(QByteArray(512, 'x')) == 512) {
    }
    filler.close();
    ASSERT_TRUE(filler.resize(std::max<qint64>(0, filler.size() / 4096 * 4096 - 4096)));
    const Outcome part = run({QString::number(kOtherBatch), QStringLiteral("EXPOR")});
    EXPECT_EQ(part.status, 2) << part.err.toStdString();
    EXPECT_IN(QStringLiteral("No se pudo escribir en el diario de ejecución"), part.err);
    EXPECT_IN(QString::fromLocal8Bit(std::strerror(ENOSPC)), part.err);
    EXPECT_IN(QStringLiteral(" result=error records=%1 ").arg(kLong), part.err);
    EXPECT_FALSE(part.err.contains(QStringLiteral(" changed=0 "))) << "filled before any record";
    ASSERT_TRUE(filler.remove());
    const Outcome after = run({QString::number(kOtherBatch), QStringLiteral("EXPOR")});
    EXPECT_EQ(after.status, 0) << after.err.toStdString();
    EXPECT_FALSE(after.err.contains(QStringLiteral(" resumed=0 "))) << after.err.toStdString();
    EXPECT_EQ(stock_snapshot(*admin_), long_expected);
}

// A repeated EXPOR run of a batch adds no second row for a record whose row stands already (the
// same stored text, code 4, the same status text): it counts it as already exported, and
// writes and logs nothing. A record given a new volume since is inserted as always.
TEST_F(RetryTest, ARepeatedExportAddsNoRowAndANewVolumeStillInserts) {
    uninterrupted(kExportBatch, "EXPOR");
    const std::string once = stock_snapshot(*admin_);
    const Outcome again = run({QString::number(kExportBatch), QStringLiteral("EXPOR")});
    EXPECT_EQ(again.status, 0) << again.err.toStdString();
    EXPECT_IN(QStringLiteral("result=completed records=10 changed=0 updated=0 inserted=0 "
                             "found_by_no_step=10 "),
              again.err);
    EXPECT_IN(QStringLiteral(" resumed=0 already=10"), again.err);
    EXPECT_EQ(stock_snapshot(*admin_), once);

    peer_control("sql INSERT INTO lotesvolumen (idlote, idvolumen) VALUES (" +
                 std::to_string(kExportBatch) + ", 2)");
    const Outcome volume = run({QString::number(kExportBatch), QStringLiteral("EXPOR")});
    EXPECT_EQ(volume.status, 0) << volume.err.toStdString();
    EXPECT_IN(QStringLiteral("inserted=10 found_by_no_step=10 "), volume.err);
    EXPECT_IN(QStringLiteral(" already=0"), volume.err);
}

// The dry run of a batch whose run was interrupted shows what the retry would do: the records
// it takes over from the journal (found_by "resumed") and the counts it would have.
TEST_F(RetryTest, ADryRunAfterAnInterruptedRunPlansTheRetry) {
    fresh_fixture({kExportBatch});
    killed_at(kExportBatch, "EXPOR", QStringLiteral("before_log:4"));
    const QByteArray journal = [&] {
        QFile f(journals() + u'/' + journal_files().value(0));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }();
    QProcess p;
    ASSERT_TRUE(start_program(
        p, job_env(),
        {QStringLiteral("--dry-run"), QString::number(kExportBatch), QStringLiteral("EXPOR")}));
    const Outcome dry = finish_program(p);
    const QStringList plan =
        QString::fromLocal8Bit(p.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts);
    EXPECT_EQ(dry.status, 0) << dry.err.toStdString();
    ASSERT_EQ(plan.size(), kRecords + 1) << plan.join(u'\n').toStdString();
    for (int r = 1; r <= kRecords; ++r)
        EXPECT_EQ(plan[r].section(u'\t', 1, 1) == QStringLiteral("resumed"), r <= 4)
            << plan[r].toStdString();
    QFile f(journals() + u'/' + journal_files().value(0));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), journal) << "the dry run wrote to the journal";

    const Outcome retry = run({QString::number(kExportBatch), QStringLiteral("EXPOR")});
    ASSERT_EQ(retry.status, 0) << retry.err.toStdString();
    const auto counts = [](const QString& err) {
        const QString line = err.split(u'\n', Qt::SkipEmptyParts).filter(" result=").value(0);
        return line.mid(line.indexOf(QStringLiteral(" records="))).section(u' ', 0, 6) + u' ' +
               line.mid(line.indexOf(QStringLiteral(" resumed=")));
    };
    EXPECT_EQ(counts(dry.err), counts(retry.err));
    EXPECT_IN(QStringLiteral(" resumed=4 "), dry.err);
}

// A dry run with --fresh plans the fresh run, after an interrupted run and after one whose
// journal is damaged alike: no record is taken over, and the journal stays as it was, name
// and contents; the fresh run then counts what the plan showed.
TEST_F(RetryTest, ADryRunWithFreshPlansTheFreshRunAndLeavesTheJournal) {
    for (const bool damaged : {false, true}) {
        SCOPED_TRACE(damaged ? "damaged journal" : "interrupted journal");
        fresh_fixture({kExportBatch});
        killed_at(kExportBatch, "EXPOR", QStringLiteral("before_log:4"));
        const QStringList files = journal_files();
        ASSERT_EQ(files.size(), 1);
        QFile f(journals() + u'/' + files[0]);
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        QByteArray journal = f.readAll();
        if (damaged) {
            QList<QByteArray> lines = journal.split('\n');
            lines[2].chop(5);
            journal = lines.join('\n');
            ASSERT_TRUE(f.resize(0));
            f.write(journal);
        }
        f.close();

        QProcess p;
        ASSERT_TRUE(start_program(p, job_env(),
                                  {QStringLiteral("--dry-run"), QStringLiteral("--fresh"),
                                   QString::number(kExportBatch), QStringLiteral("EXPOR")}));
        const Outcome dry = finish_program(p);
        const QStringList plan =
            QString::fromLocal8Bit(p.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts);
        EXPECT_EQ(dry.status, 0) << dry.err.toStdString();
        ASSERT_EQ(plan.size(), kRecords + 1) << plan.join(u'\n').toStdString();
        for (int r = 1; r <= kRecords; ++r)
            EXPECT_NE(plan[r].section(u'\t', 1, 1), QStringLiteral("resumed"))
                << plan[r].toStdString();
        EXPECT_IN(QStringLiteral(" resumed=0"), dry.err);
        EXPECT_EQ(journal_files(), files) << "the dry run renamed or made a journal";
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        EXPECT_EQ(f.readAll(), journal) << "the dry run wrote to the journal";
        f.close();

        const Outcome fresh = run(
            {QStringLiteral("--fresh"), QString::number(kExportBatch), QStringLiteral("EXPOR")});
        ASSERT_EQ(fresh.status, 0) << fresh.err.toStdString();
        const auto counts = [](const QString& err) {
            const QString line = err.split(u'\n', Qt::SkipEmptyParts).filter(" result=").value(0);
            // The counts, without the times.
            const auto from = [&](const char* key) { return line.indexOf(QLatin1StringView(key)); };
            return (line.mid(from(" records="), from(" waited=") - from(" records=")) +
                    line.mid(from(" resumed=")))
                .toStdString();
        };
        EXPECT_EQ(counts(dry.err), counts(fresh.err));
        EXPECT_EQ(journal_files(QStringLiteral("*.set-aside")).size(), 1);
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
    mirror.exec("GRANT SELECT (id, usuario, descripcion, fecha_hora, tipo_mensaje), "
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
        config(), settings_text({{"stock", mirror_port}, {"stock_mirror", mirror_port}}) +
                      per_record_sync()));
    const Outcome elsewhere = run({QString::number(kExportBatch), QStringLiteral("EXPOR")});
    EXPECT_EQ(elsewhere.status, 0) << elsewhere.err.toStdString();
    EXPECT_IN(QStringLiteral(" resumed=0"), elsewhere.err);
    EXPECT_FALSE(elsewhere.err.contains(QStringLiteral("continuing")));
    EXPECT_EQ(stock_snapshot(mirror), expected) << "the other server's run is a whole run";

    ASSERT_TRUE(write_settings_file(config(), settings_text() + per_record_sync()));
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

    ASSERT_TRUE(write_settings_file(
        config(), settings_text({}, QStringLiteral("lock_timeout=1\n")) + per_record_sync()));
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
        // Entries that would command a write: the retry takes from a journal only which of the
        // batch's records are finished or in doubt.
        {"a record outside the batch", "que no es la HC 1 del lote",
         [](QByteArray j) {
             return j.replace(QByteArray("\"910000\""), QByteArray("\"999999\""));
         }},
        {"a table the cascade does not write", "que el programa no escribe",
         [](QByteArray j) {
             return j.replace(QByteArray("\"stock_hcs_act\""), QByteArray("\"usuarios\""));
         }},
        {"a step of another table", "un paso de la cascada",
         [](QByteArray j) {
             return j.replace(QByteArray("\"step\":1"), QByteArray("\"step\":2"));
         }},
        {"the rows and values of a write", "no es una entrada de este programa",
         [](QByteArray j) {
             QList<QByteArray> lines = j.split('\n');
             lines[1].replace(QByteArray("{"),
                              QByteArray("{\"rows\":[{\"nhc\":\"999999\"}],\"activo\":7,"));
             return lines.join('\n');
         }},
        {"another batch in an entry", "que no es de esta ejecución",
         [](QByteArray j) {
             QList<QByteArray> lines = j.split('\n');
             lines[1].replace(QByteArray("\"batch\":\"3100\""), QByteArray("\"batch\":\"3199\""));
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
        // The list is read before the entries are checked against it.
        EXPECT_IN(QStringLiteral("result=not_started reason=journal records="), refused.err);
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
    ASSERT_TRUE(write_settings_file(
        config(), settings_text() + per_record_sync(QStringLiteral("journal_days=5\n"))));
    ASSERT_EQ(run({QString::number(kDigiBatch), QStringLiteral("DIGI")}).status, 0);
    EXPECT_TRUE(QFile::exists(done)) << "removed before its days";
    ASSERT_TRUE(write_settings_file(
        config(), settings_text() + per_record_sync(QStringLiteral("journal_days=2\n"))));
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
