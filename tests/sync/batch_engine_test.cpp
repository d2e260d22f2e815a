// The batch engine against the real stock server and the production stand-in: each case runs
// the same batch from the same starting tables on the per-record engine and on the batch
// engine, and compares the whole stock and log tables (times and ids aside) and the run's
// counts. The both-engine case tables of the cascade are elsewhere; here are what only the
// batch engine has: its faults (a chunk rolled back and done again record by record), another
// client holding a row of a chunk, a stop inside a chunk, and the servers it refuses to chunk
// on.

#include "db/stock_sql.h"
#include "fake_run_view.h"
#include "log/log_host.h"
#include "sync/automatic_run.h"
#include "sync/manual_run.h"
#include "sync_fixture.h"

#include <QStringList>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <sstream>
#include <thread>

namespace hcs::test {
namespace {

using sync::Engine;

constexpr int kBatch = 2700;
const char* const kAct = "stock_hcs_act";
const char* const kPasv = "stock_hcs_pasv";

class BatchEngineTest : public SyncFixture {
protected:
    void SetUp() override {
        SyncFixture::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        q_->notice = [this](const QString& line) { notices_ << line; };
    }

    RunLeft left(const sync::RunSummary& s) {
        return {rows(kAct), rows(kPasv), logs(), counts_of(s)};
    }

    // A fresh start: empty stock tables and journals, then `seed`.
    void fresh(const std::function<void()>& seed) {
        admin_->reset_stock();
        notices_.clear();
        q_->catalog = {};
        seed();
    }

    // `run` from the tables `seed` makes, on each engine: what the per-record engine leaves,
    // which the batch engine must leave too.
    RunLeft on_both(const std::function<void()>& seed,
                    const std::function<sync::RunSummary()>& run) {
        fresh(seed);
        q_->options.engine = Engine::PerRecord;
        const RunLeft per_record = left(run());
        fresh(seed);
        q_->options.engine = Engine::Batch;
        const RunLeft batch = left(run());
        EXPECT_EQ(batch, per_record);
        return per_record;
    }

    sync::RunSummary digi() { return sync::automatic_run(*q_, {QString::number(kBatch), "DIGI"}); }

    // The lines the notices gave that contain `text`.
    int notices_with(const QString& text) const {
        int n = 0;
        for (const QString& l : notices_)
            n += l.contains(text) ? 1 : 0;
        return n;
    }

    long long statements() {
        return std::stoll(admin_->query("SHOW GLOBAL STATUS LIKE 'Com\\_stmt\\_execute'")
                              .at(0)
                              .at(1)
                              .value_or("0"));
    }

    void seed_every_way();

    QStringList notices_;
};

// Records of every kind in one batch: found by each step, the first row by primary key naming
// the former status, inserted into either table, a record whose odd stored form ('0307')
// keeps it out of the chunks, and a record number that is not plain; each on its own way.
void BatchEngineTest::seed_every_way() {
    // clang-format off
    struct S { const char* table; const char* nhc; const char* activo; const char* estado; };
    const S seeds[] = {
        {kAct, "301", "12", "Prestado"},          // step 1
        {kPasv, "301", "5", "Hosp"},              //   (step 1 wins: pasv untouched)
        {kPasv, "302", "25", "Prestado"},         // step 2
        {kAct, "303", "16", "Hosp"},              // step 3
        {kAct, "304", "8", "Archivo central"},    // step 4, the first row by key
        {kAct, "304", "1", "Otro"},
        {kPasv, "305", "6", "Hosp"},              // step 5
        {kAct, "306", "7", "Siete"},              // step 6
        {kAct, "306", "4", "Exportada"},          //   (updated with it)
        {kPasv, "307", "1", "Uno"},               // step 7, bound as a number (odd form below)
        {kAct, "0307", "4", "Exportada"},
        {kPasv, "308", "4", "Exportada"},         // no step: inserted into pasv
        {kAct, "310", "4", "Exportada"},          // no step: inserted into act, beside it
    };
    // clang-format on
    for (const S& s : seeds)
        add_stock(s.table, s.nhc, s.activo, s.estado);
}

// A batch in chunks leaves the tables, log rows and counts of the per-record engine, in far
// fewer statements.
TEST_F(BatchEngineTest, ChunksLeaveThePerRecordTablesInFewStatements) {
    constexpr int kMany = 300; // step 1, beside the records of every way
    const auto seed = [this] {
        seed_every_way();
        for (const char* nhc :
             {"301", "302", "303", "304", "305", "306", "307", "308", "309", "310", "+311", "312"})
            add_loteado(kBatch, nhc);
        add_stock(kAct, "312", "4", "EXP. L=2700"); // as EXPOR would insert it
        std::string act, loteado;
        for (int r = 0; r < kMany; ++r) {
            const std::string nhc = "'" + std::to_string(50000 + r) + "'";
            act += (r ? ", (" : "(") + nhc + ", 12, 'Prestado')";
            loteado += (r ? ", (" : "(") + std::to_string(kBatch) + ", " + nhc + ", 'B2', 1)";
        }
        admin_->exec("INSERT INTO Norvelo.stock_hcs_act (nhc, activo, estado) VALUES " + act);
        prod_sql("INSERT INTO loteado (Numlote, NHC, NumCaja, es_norvelo) VALUES " + loteado);
    };
    long long per_record = 0, batch = 0;
    const RunLeft l = on_both(seed, [&] {
        const long long before = statements();
        const sync::RunSummary s = digi();
        (q_->options.engine == Engine::Batch ? batch : per_record) = statements() - before;
        return s;
    });
    EXPECT_EQ(l.logs.size(), 12u + kMany) << l;
    EXPECT_EQ(notices_with(QStringLiteral("one at a time")), 0)
        << notices_.join(u'\n').toStdString();
    EXPECT_LT(batch * 10, per_record) << "batch " << batch << ", per record " << per_record;

    SCOPED_TRACE("EXPOR: a record whose insert's row stands already");
    const RunLeft expor = on_both(seed, [&] {
        return sync::automatic_run(*q_, {QString::number(kBatch), "EXPOR"});
    });
    EXPECT_NE(expor.counts.find(" already 1 "), std::string::npos) << expor;
}

// The compares are the server's: under a collation that takes a fullwidth '３０４' for '304'
// (utf8mb4_unicode_ci), the steps that pass the record number as text find such a row and the
// others (and the updates, by the exact text) do not, as on the per-record engine.
TEST_F(BatchEngineTest, TheServerAnswersTheCompareUnderTheColumnsCollation) {
    const char* const kUnicode =
        "VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci NOT NULL";
    const ScopedColumnType act(*admin_, kAct, "nhc", kUnicode);
    const ScopedColumnType pasv(*admin_, kPasv, "nhc", kUnicode);
    const auto seed = [this] {
        add_stock(kAct, "\uff13\uff10\uff14", "12", "Prestado");  // step 1 by the text compare
        add_stock(kAct, "\uff13\uff10\uff15", "7", "Siete");      // no step 6: inserted
        add_stock(kPasv, "\uff13\uff10\uff17", "25", "Prestado"); // step 2
        add_stock(kAct, "307", "7", "Siete");                     //   (and so not step 6)
        for (const char* nhc : {"304", "305", "307"})
            add_loteado(kBatch, nhc);
    };
    const RunLeft l = on_both(seed, [&] { return digi(); });
    const std::vector<LogRow> expected{
        {"Actualizo stock_hcs_act HC 304 de prestado Vintra a DIGIT. L=2700", "UPD_FROM_NORVELO"},
        {"Inserto en stock_hcs_act HC 305 estado: DIGIT. L=2700", "INS_FROM_NORVELO"},
        {"Actualizo stock_hcs_pasv HC 307 de prestado Vintra a DIGIT. L=2700", "UPD_FROM_NORVELO"}};
    EXPECT_EQ(l.logs, expected) << l;
    EXPECT_EQ(notices_with(QStringLiteral("one at a time")), 0)
        << notices_.join(u'\n').toStdString();
}

// A `nhc` of whole numbers with its index (the plans of steps 4, 6 and 7 are no scan of the
// primary key, so their first row is the server's): the records go in chunks all the same; for
// one whose rows in such a step differ in their status the chunk asks the server that step's
// lookup, which reads the first row as the server gives it; one whose rows there name one
// status needs no such question.
TEST_F(BatchEngineTest, WholeNumberRecordNumbersGoInChunksAndAnOrderInDoubtOnItsOwn) {
    const ScopedColumnType act(*admin_, kAct, "nhc", "BIGINT NOT NULL");
    const ScopedColumnType pasv(*admin_, kPasv, "nhc", "BIGINT NOT NULL");
    const auto seed = [this] {
        add_stock(kAct, "301", "12", "Prestado");
        add_stock(kAct, "304", "8", "Uno"); // step 4, two statuses: the server's first row
        add_stock(kAct, "304", "1", "Dos");
        add_stock(kAct, "306", "7", "Siete"); // step 6, one status twice
        add_stock(kAct, "306", "7", "Siete");
        add_stock(kPasv, "307", "1", "Uno");
        for (const char* nhc : {"301", "304", "306", "307", "309"})
            add_loteado(kBatch, nhc);
    };
    long long commits = 0;
    const RunLeft l = on_both(seed, [&] {
        const auto count = [this] {
            return std::stoll(
                admin_->query("SHOW GLOBAL STATUS LIKE 'Com\\_commit'").at(0).at(1).value_or("0"));
        };
        const long long before = count();
        const sync::RunSummary s = digi();
        if (q_->options.engine == Engine::Batch)
            commits = count() - before;
        return s;
    });
    EXPECT_EQ(l.logs.size(), 5u) << l;
    EXPECT_EQ(commits, 1) << "the record in doubt stays in its chunk";
    EXPECT_EQ(notices_with(QStringLiteral("one at a time")), 0)
        << notices_.join(u'\n').toStdString();
}

// The re-run (no insert fallback, OJO lines) and a dry run, on both engines.
TEST_F(BatchEngineTest, TheReRunAndTheDryRunAreThoseOfThePerRecordEngine) {
    const auto seed = [this] {
        seed_every_way();
        for (const char* nhc : {"301", "302", "304", "306", "307", "308", "309"})
            add_loteado(kBatch, nhc);
    };
    std::string progress[2];
    on_both(seed, [&] {
        FakeRunView view;
        view.lines = {QString::number(kBatch)};
        const sync::RunSummary s = sync::manual_run(*q_, view);
        progress[q_->options.engine == Engine::Batch ? 1 : 0] =
            view.progress.join(u'\n').toStdString();
        return s;
    });
    EXPECT_EQ(progress[1], progress[0]);

    // The dry run as the program makes it: no window, so no log writer.
    log::Frm_main = nullptr;
    std::string plans[2];
    on_both(seed, [&] {
        std::string& plan = plans[q_->options.engine == Engine::Batch ? 1 : 0];
        return sync::automatic_run(
            *q_, {QString::number(kBatch), "DIGI"}, {},
            [&](const QString& nhc, sync::RecordOutcome o, const sync::PlannedChange& p) {
                plan += nhc.toStdString() + ' ' + std::to_string(int(o));
                if (p.change)
                    plan += ' ' + p.change->log_text.toStdString() + " caja " +
                            p.change->caja.toStdString() + " stands " +
                            std::to_string(p.change->stands);
                plan += '\n';
            });
    });
    log::Frm_main = this;
    EXPECT_EQ(plans[1], plans[0]);
    EXPECT_EQ(notices_with(QStringLiteral("one at a time")), 0)
        << notices_.join(u'\n').toStdString();
    EXPECT_NE(plans[0].find("Actualizo stock_hcs_act HC 304 de Archivo central a DIGIT"),
              std::string::npos)
        << plans[0];
}

// A statement of a chunk that fails: the chunk is rolled back and its records go one at a
// time, each ending as on the per-record engine (the failed ones not updated, the others
// updated and logged, nothing half-written).
TEST_F(BatchEngineTest, AChunkWhoseStatementFailsIsDoneAgainRecordByRecord) {
    struct Fault {
        const char* name;
        std::vector<std::string> make, undo;
    };
    std::vector<Fault> faults;
    {
        Fault grant{"the update of stock_hcs_pasv revoked", {}, {}};
        for (const std::string& a : program_accounts()) {
            grant.make.push_back("REVOKE UPDATE (activo, estado) ON Norvelo.stock_hcs_pasv FROM " +
                                 a);
            grant.undo.push_back("GRANT UPDATE (activo, estado) ON Norvelo.stock_hcs_pasv TO " + a);
        }
        faults.push_back(grant);
    }
    faults.push_back({"a trigger that refuses the update of one record",
                      {"CREATE TRIGGER Norvelo.hcs_refuse_one BEFORE UPDATE ON "
                       "Norvelo.stock_hcs_act FOR EACH ROW BEGIN IF NEW.nhc = '304' THEN SIGNAL "
                       "SQLSTATE '45000' SET MESSAGE_TEXT = 'rechazado'; END IF; END"},
                      {"DROP TRIGGER IF EXISTS Norvelo.hcs_refuse_one"}});
    faults.push_back({"a trigger that refuses the insert of one record",
                      {"CREATE TRIGGER Norvelo.hcs_refuse_one BEFORE INSERT ON "
                       "Norvelo.stock_hcs_act FOR EACH ROW BEGIN IF NEW.nhc = '309' THEN SIGNAL "
                       "SQLSTATE '45000' SET MESSAGE_TEXT = 'rechazado'; END IF; END"},
                      {"DROP TRIGGER IF EXISTS Norvelo.hcs_refuse_one"}});
    faults.push_back({"a trigger that refuses one log row",
                      {"CREATE TRIGGER Norvelo.hcs_refuse_one BEFORE INSERT ON Norvelo.logs FOR "
                       "EACH ROW BEGIN IF NEW.descripcion LIKE '% HC 306 %' THEN SIGNAL SQLSTATE "
                       "'45000' SET MESSAGE_TEXT = 'rechazado'; END IF; END"},
                      {"DROP TRIGGER IF EXISTS Norvelo.hcs_refuse_one"}});
    const auto seed = [this] {
        seed_every_way();
        for (const char* nhc : {"301", "302", "304", "305", "306", "308", "309", "310"})
            add_loteado(kBatch, nhc);
    };
    for (const Fault& f : faults) {
        SCOPED_TRACE(f.name);
        RunLeft l;
        {
            const ScopedStatements fault(*admin_, f.make, f.undo);
            l = on_both(seed, [&] { return digi(); });
        }
        EXPECT_TRUE(l.counts.find("not updated []") == std::string::npos ||
                    l.counts.find("without log []") == std::string::npos)
            << "the fault did not reach the run: " << l;
    }
}

// Another client holds a row of the chunk (SELECT ... FOR UPDATE, then changes it): the run
// waits for it, then reads what it committed, so that its log row names that status; nothing
// is lost.
TEST_F(BatchEngineTest, ARowAnotherClientHoldsIsWaitedForThenRead) {
    add_stock(kAct, "304", "8", "Antes");
    add_stock(kAct, "306", "7", "Siete");
    add_loteado(kBatch, "304");
    add_loteado(kBatch, "306");
    q_->options.engine = Engine::Batch;
    StockAdmin other;
    other.exec("START TRANSACTION");
    other.query("SELECT id FROM Norvelo.stock_hcs_act WHERE nhc = '304' FOR UPDATE");
    other.exec("UPDATE Norvelo.stock_hcs_act SET estado = 'Mientras' WHERE nhc = '304'");
    std::thread releases([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        other.exec("COMMIT");
    });
    const sync::RunSummary s = digi();
    releases.join();
    EXPECT_TRUE(s.error.isEmpty()) << counts_of(s);
    EXPECT_EQ(s.updated, 2);
    const std::vector<LogRow> expected{
        {"Actualizo stock_hcs_act HC 304 de Mientras a DIGIT. L=2700", "UPD_FROM_NORVELO"},
        {"Actualizo stock_hcs_act HC 306 de Siete a DIGIT. L=2700", "UPD_FROM_NORVELO"}};
    EXPECT_EQ(logs(), expected);
    EXPECT_EQ(notices_with(QStringLiteral("one at a time")), 0)
        << notices_.join(u'\n').toStdString();
}

// A stop asked for inside a chunk ends the run after that chunk: its records are all done and
// logged, the later chunks are not begun.
TEST_F(BatchEngineTest, AStopInsideAChunkEndsTheRunAfterIt) {
    constexpr int kRecords = 300;
    for (int r = 0; r < kRecords; ++r) {
        const std::string nhc = std::to_string(40000 + r);
        add_loteado(kBatch, nhc);
        add_stock(kAct, nhc, "12", "Prestado");
    }
    q_->options.engine = Engine::Batch;
    sync::StopRequest stop;
    q_->stop = &stop;
    const sync::RunSummary s = sync::automatic_run(
        *q_, {QString::number(kBatch), "DIGI"}, [&](const sync::RunSummary&) { stop.request(); });
    EXPECT_TRUE(s.stopped);
    EXPECT_GT(s.updated, 1) << notices_.join(u'\n').toStdString();
    EXPECT_LT(s.updated, kRecords);
    EXPECT_EQ(int(logs().size()), s.updated);
    EXPECT_EQ(admin_->scalar("SELECT COUNT(*) FROM Norvelo.stock_hcs_act WHERE activo = 12 AND "
                             "estado = 'DIGIT. L=2700'"),
              std::to_string(s.updated));
}

// Where the plan could not be exact or a chunk atomic, the whole run goes one record at a time,
// saying why once, with the per-record engine's rows.
TEST_F(BatchEngineTest, ServersItCannotChunkOnGetThePerRecordWay) {
    struct Refusal {
        const char* name;
        std::vector<std::string> make, undo;
        QString why;
    };
    std::vector<Refusal> refusals = {
        {"no primary key",
         {"ALTER TABLE Norvelo.stock_hcs_act ADD KEY hcs_id (id), DROP PRIMARY KEY"},
         {"ALTER TABLE Norvelo.stock_hcs_act ADD PRIMARY KEY (id), DROP KEY hcs_id"},
         QStringLiteral("stock_hcs_act has no primary key the account can see")},
        {"MyISAM",
         {"ALTER TABLE Norvelo.stock_hcs_pasv ENGINE = MyISAM"},
         {"ALTER TABLE Norvelo.stock_hcs_pasv ENGINE = InnoDB"},
         QStringLiteral("stock_hcs_pasv is MyISAM, which has no transactions")},
        {"MEMORY",
         {"ALTER TABLE Norvelo.stock_hcs_act ENGINE = MEMORY"},
         {"ALTER TABLE Norvelo.stock_hcs_act ENGINE = InnoDB"},
         QStringLiteral("stock_hcs_act is MEMORY, which has no transactions")},
        {"Aria logs",
         {"ALTER TABLE Norvelo.logs ENGINE = Aria"},
         {"ALTER TABLE Norvelo.logs ENGINE = InnoDB"},
         QStringLiteral("logs is Aria, which has no transactions")},
        {"a trigger the account can see", {}, {}, QStringLiteral("a trigger on stock_hcs_act")},
    };
    for (const std::string& a : program_accounts()) {
        refusals.back().make.push_back("GRANT TRIGGER ON Norvelo.stock_hcs_pasv TO " + a);
        refusals.back().undo.push_back("REVOKE TRIGGER ON Norvelo.stock_hcs_pasv FROM " + a);
    }
    refusals.back().make.push_back("CREATE TRIGGER Norvelo.hcs_seen AFTER UPDATE ON "
                                   "Norvelo.stock_hcs_pasv FOR EACH ROW SET @hcs_seen = 1");
    refusals.back().undo.push_back("DROP TRIGGER IF EXISTS Norvelo.hcs_seen");
    const auto seed = [this] {
        seed_every_way();
        for (const char* nhc : {"301", "302", "304", "307", "308", "310"})
            add_loteado(kBatch, nhc);
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        {
            const ScopedStatements refusal(*admin_, r.make, r.undo);
            on_both(seed, [&] { return digi(); });
        }
        EXPECT_EQ(
            notices_with(QStringLiteral("actualiza_hcs: the records go one at a time: ") + r.why),
            1)
            << notices_.join(u'\n').toStdString();
    }
    SCOPED_TRACE("text lookups off");
    q_->options.text_lookups = false;
    on_both(seed, [&] { return digi(); });
    EXPECT_EQ(notices_with(QStringLiteral("one at a time: text lookups are off")), 1);
}

} // namespace
} // namespace hcs::test
