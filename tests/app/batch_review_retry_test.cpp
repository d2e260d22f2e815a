// A batch whose records go in two chunks with a record between them that goes on its own (a
// record number that is not plain), killed at the second chunk's COMMIT: the retry finds the
// first chunk and the lone record finished, and the second chunk's records at their places, and
// leaves the tables of one uninterrupted run on the per-record engine.

#include "admin.h"
#include "program_run.h"
#include "test_env.h"

#include <QDir>
#include <gtest/gtest.h>

namespace hcs::test {
namespace {

constexpr int kRecords = 10;
constexpr int kBatch = 3300;
constexpr int kFirst = 940000;

class BatchReviewRetryTest : public ProgramRunTest {
protected:
    QString state() const { return dir_.filePath(QStringLiteral("state")); }

    QProcessEnvironment job_env(const QString& kill_at) const {
        return with_journals(ProgramRunTest::job_env(), state(), kill_at);
    }
    QProcessEnvironment job_env() const override { return job_env(QString()); }

    // Records 940000 to 940009 of every way (inserted, found by steps 1, 6 and 7, inserted
    // into pasv), listed with "+940010" after the fifth: a record that goes on its own.
    void fresh_fixture(const QString& sync) {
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

TEST_F(BatchReviewRetryTest, ARetryAfterAKillAtTheSecondChunksCommitLeavesTheTablesOfOneRun) {
    fresh_fixture(per_record_sync());
    ASSERT_EQ(run(args_).status, 0);
    const std::string expected = stock_snapshot(*admin_);
    ASSERT_NE(expected.find("+940010"), std::string::npos) << expected;
    for (const char* point : {"chunk_before_commit:2", "chunk_after_commit:2"}) {
        SCOPED_TRACE(point);
        fresh_fixture(QString());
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
