// A run on the batch engine killed at its chunk's COMMIT, and its connection killed during it:
// the program as a process, its records in one chunk, killed (or stopped) at the chunk's kill
// points. Whatever the server kept, the run or its retry leaves the stock and log tables of one
// uninterrupted run on the per-record engine.

#include "admin.h"
#include "program_run.h"
#include "test_env.h"

#include <QDir>
#include <csignal>
#include <gtest/gtest.h>

namespace hcs::test {
namespace {

constexpr int kRecords = 10;
constexpr int kBatch = 3200;
constexpr int kFirst = 930000;

class BatchRetryTest : public ProgramRunTest {
protected:
    QString state() const { return dir_.filePath(QStringLiteral("state")); }

    QProcessEnvironment job_env(const QString& kill_at) const {
        return with_journals(ProgramRunTest::job_env(), state(), kill_at);
    }
    QProcessEnvironment job_env() const override { return job_env(QString()); }

    void fresh_fixture(const QString& sync) {
        ASSERT_TRUE(write_settings_file(config(), settings_text() + sync));
        admin_->reset_stock();
        QDir(state()).removeRecursively();
        peer_reset();
        seed_retry_batch(*admin_, kBatch, kFirst, kRecords);
    }

    // The same records (inserted, found by steps 1, 6 and 7, inserted into pasv) listed with
    // "+<kFirst + 10>" after the fifth: a record that is not plain, which goes on its own
    // between two chunks.
    void fresh_fixture_with_a_lone_record(const QString& sync) {
        ASSERT_TRUE(write_settings_file(config(), settings_text() + sync));
        admin_->reset_stock();
        QDir(state()).removeRecursively();
        peer_reset();
        seed_retry_batch(*admin_, kBatch, kFirst, kRecords, false);
        std::string loteado;
        for (int i = 0; i < kRecords; ++i) {
            if (i == 5)
                loteado += "(" + std::to_string(kBatch) + ", '+" + std::to_string(kFirst + 10) +
                           "', 'KP', 1, NULL), ";
            loteado += "(" + std::to_string(kBatch) + ", '" + std::to_string(kFirst + i) + "', 'K" +
                       std::to_string(i) + "', 1, NULL)" + (i + 1 < kRecords ? ", " : "");
        }
        peer_control("sql INSERT INTO loteado (Numlote, NHC, NumCaja, es_norvelo, Incidencia) "
                     "VALUES " +
                     loteado);
        admin_->exec("INSERT INTO Norvelo.stock_hcs_act (nhc, activo, estado) VALUES ('" +
                     std::to_string(kFirst + 10) + "', 7, 'suelta')");
    }

    const QStringList args_{QString::number(kBatch), QStringLiteral("DIGI")};
};

#define EXPECT_IN(needle, haystack)                                                                \
    EXPECT_TRUE(QString(haystack).contains(needle)) << (haystack).toStdString()

// Killed right before the chunk's COMMIT (the server rolls the chunk back with the connection)
// and right after it: the retry finishes the chunk's records from the journal, each once.
TEST_F(BatchRetryTest, ARetryAfterAKillAtTheChunksCommitLeavesTheTablesOfOneRun) {
    fresh_fixture(per_record_sync());
    ASSERT_EQ(run(args_).status, 0);
    const std::string expected = stock_snapshot(*admin_);
    for (const char* point : {"chunk_before_commit:1", "chunk_after_commit:1"}) {
        SCOPED_TRACE(point);
        fresh_fixture(QString());
        const Outcome killed = run(args_, job_env(QString::fromLatin1(point)));
        ASSERT_TRUE(killed.crashed)
            << "not killed at " << point << ": " << killed.err.toStdString();
        const Outcome retry = run(args_);
        EXPECT_EQ(retry.status, 0) << retry.err.toStdString();
        EXPECT_IN(QStringLiteral("result=completed records=%1 ").arg(kRecords), retry.err);
        EXPECT_IN(QStringLiteral(" resumed=%1 ").arg(kRecords), retry.err);
        EXPECT_EQ(stock_snapshot(*admin_), expected);
    }
}

// The chunk's connection killed from the server while its COMMIT is due: the outcome is
// unknown to the program, which reads the chunk's log rows back on a new session, finds none,
// and does the records one at a time; the run ends as one uninterrupted run.
TEST_F(BatchRetryTest, AConnectionLostAtTheCommitIsReadBackAndTheRecordsDoneOnTheirOwn) {
    fresh_fixture(per_record_sync());
    ASSERT_EQ(run(args_).status, 0);
    const std::string expected = stock_snapshot(*admin_);
    fresh_fixture(QString());
    QProcess p;
    ASSERT_TRUE(start_program(p, job_env(QStringLiteral("chunk_before_commit:1:stop")), args_));
    ASSERT_TRUE(wait_until_stopped(p)) << "the program ended before its stop";
    const std::string user = stock_server().user.toStdString();
    for (const Row& row :
         admin_->query("SELECT id FROM information_schema.processlist WHERE user = '" + user + "'"))
        admin_->exec("KILL " + *row[0]);
    ::kill(static_cast<pid_t>(p.processId()), SIGCONT);
    const Outcome o = finish_program(p);
    EXPECT_EQ(o.status, 0) << o.err.toStdString();
    EXPECT_IN(QStringLiteral("result=completed records=%1 ").arg(kRecords), o.err);
    EXPECT_EQ(stock_snapshot(*admin_), expected);
}

// Two chunks with a record between them that goes on its own, killed at the second chunk's
// COMMIT: the retry finds the first chunk and the lone record finished, and the second chunk's
// records at their places.
TEST_F(BatchRetryTest, ARetryAfterAKillAtTheSecondChunksCommitLeavesTheTablesOfOneRun) {
    fresh_fixture_with_a_lone_record(per_record_sync());
    ASSERT_EQ(run(args_).status, 0);
    const std::string expected = stock_snapshot(*admin_);
    ASSERT_NE(expected.find("+" + std::to_string(kFirst + 10)), std::string::npos) << expected;
    for (const char* point : {"chunk_before_commit:2", "chunk_after_commit:2"}) {
        SCOPED_TRACE(point);
        fresh_fixture_with_a_lone_record(QString());
        const Outcome killed = run(args_, job_env(QString::fromLatin1(point)));
        ASSERT_TRUE(killed.crashed)
            << "not killed at " << point << ": " << killed.err.toStdString();
        const Outcome retry = run(args_);
        EXPECT_EQ(retry.status, 0) << retry.err.toStdString();
        EXPECT_TRUE(
            retry.err.contains(QStringLiteral("result=completed records=%1 ").arg(kRecords + 1)))
            << retry.err.toStdString();
        EXPECT_EQ(stock_snapshot(*admin_), expected);
    }
}

} // namespace
} // namespace hcs::test
