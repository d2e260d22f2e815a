// The batch engine held to the per-record engine where the two could part: tables whose columns
// compare, store or convert otherwise (collations, CHAR, short columns under strict and
// non-strict sql_mode, `activo` held as text, a key of several parts in another order, keys
// beyond what a double holds), and another session's row locks. Each case runs the same batch
// from the same starting tables on both engines and compares the whole stock and log tables
// (times and ids aside) and the run's counts; each checks that the batch engine did begin a
// chunk, so that a case the engine refuses does not pass for nothing.

#include "sync/automatic_run.h"
#include "sync_fixture.h"

#include <QStringList>
#include <algorithm>
#include <functional>
#include <iostream>
#include <sstream>

namespace hcs::test {
namespace {

using sync::Engine;

constexpr int kBatch = 2750;
const char* const kAct = "stock_hcs_act";
const char* const kPasv = "stock_hcs_pasv";

class BatchReviewTest : public SyncFixture {
protected:
    void SetUp() override {
        SyncFixture::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        q_->notice = [this](const QString& line) { notices_ << line; };
    }

    // The transactions ended by COMMIT or ROLLBACK: a chunk begun.
    long long transactions() {
        long long n = 0;
        for (const Row& r : admin_->query("SHOW GLOBAL STATUS WHERE Variable_name IN "
                                          "('Com_commit', 'Com_rollback')"))
            n += std::stoll(r.at(1).value_or("0"));
        return n;
    }

    // `run` from the tables `seed` makes, on each engine, with `session` sent first on the
    // program's own connection: the batch engine must leave what the per-record engine leaves,
    // and must have begun a chunk doing so (where the run `writes`: a dry run begins none).
    RunLeft on_both(const std::function<void()>& seed, const std::string& session,
                    const std::function<sync::RunSummary()>& run, bool writes = true) {
        RunLeft got[2];
        for (const Engine e : {Engine::PerRecord, Engine::Batch}) {
            admin_->reset_stock();
            // The ids of both runs alike, also after a case that set its own.
            admin_->exec("ALTER TABLE Norvelo.stock_hcs_act AUTO_INCREMENT = 1");
            admin_->exec("ALTER TABLE Norvelo.stock_hcs_pasv AUTO_INCREMENT = 1");
            notices_.clear();
            q_->catalog = {};
            seed();
            if (!session.empty()) {
                q_->stock.set_sql(session);
                q_->stock.run();
            }
            q_->options.engine = e;
            const long long before = transactions();
            const sync::RunSummary s = run();
            got[e == Engine::Batch] = {rows(kAct), rows(kPasv), logs(), counts_of(s)};
            if (e == Engine::Batch && writes) {
                EXPECT_GT(transactions(), before)
                    << "no chunk begun: " << notices_.join(u'\n').toStdString();
            }
        }
        EXPECT_EQ(got[1], got[0]);
        return got[0];
    }

    sync::RunSummary stage(const char* code) {
        return sync::automatic_run(*q_, {QString::number(kBatch), QString::fromLatin1(code)});
    }

    void seed_every_way();

    QStringList notices_;
};

// Records of every way: each step, the first row by key naming the former status (and a NULL
// one), rows whose `activo` is NULL, inserts into either table, a record number longer than
// some of the layouts' `nhc`.
void BatchReviewTest::seed_every_way() {
    // clang-format off
    struct S { const char* table; const char* nhc; Opt activo; Opt estado; };
    const S seeds[] = {
        {kAct, "301", "12", "Prestado"},        // step 1
        {kPasv, "301", "5", "Hosp"},
        {kPasv, "302", "25", "Prestado"},       // step 2
        {kAct, "303", "16", "Hosp"},            // step 3
        {kAct, "304", "8", "Archivo"},  // step 4, the first row by key
        {kAct, "304", "1", "Otro"},
        {kPasv, "305", "6", "Hosp"},            // step 5
        {kAct, "306", "7", std::nullopt},       // step 6, former status NULL
        {kAct, "306", "4", "Exportada"},
        {kPasv, "307", "1", "Uno"},             // step 7
        {kPasv, "308", "4", "Exportada"},       // DIGI: inserted into pasv; EXPOR: steps 6, 7 skip it
        {kAct, "310", "4", "EXP. L=2750"},      // EXPOR: the insert's row stands
        {kAct, "311", std::nullopt, "Sin activo"}, // no step meets a NULL activo
        {kAct, "312", "7", "Siete"},            // both tables: step 2 comes before step 6
        {kPasv, "312", "29", "Prestado"},
    };
    // clang-format on
    for (const S& s : seeds)
        add_stock(s.table, s.nhc, s.activo, s.estado);
    for (const char* nhc : {"301", "302", "303", "304", "305", "306", "307", "308", "309", "310",
                            "311", "312", "123456"})
        add_loteado(kBatch, nhc);
}

// Layouts of the stock tables and sessions where a compare, a conversion or a stored value
// could part the engines; each run with DIGI and with EXPOR.
TEST_F(BatchReviewTest, LayoutsThatCompareOrStoreOtherwiseLeaveThePerRecordTables) {
    struct Layout {
        const char* name;
        std::vector<std::string> make, undo; // as root, on both stock tables unless said
        std::vector<std::string> seed;       // as root, after the common rows
        std::string session;                 // on the program's connection
    };
    const auto both = [](const std::string& alter) {
        return std::vector<std::string>{"ALTER TABLE Norvelo.stock_hcs_act " + alter,
                                        "ALTER TABLE Norvelo.stock_hcs_pasv " + alter};
    };
    const std::string kNhc = "MODIFY nhc VARCHAR(64) NOT NULL";
    const std::string kStrict = "SET SESSION sql_mode = 'STRICT_TRANS_TABLES'";
    const std::string kLoose = "SET SESSION sql_mode = ''";
    // Forms of 304 that a UCA collation takes for '304' and the number compare does not:
    // Arabic-Indic digits, fullwidth digits, a soft hyphen (ignorable).
    const std::vector<std::string> kUcaForms{
        "INSERT INTO Norvelo.stock_hcs_act (nhc, activo, estado) VALUES "
        "('\u0663\u0660\u0665', 12, 'Indo'), ('\uff13\uff10\uff19', 25, 'Ancho'), "
        "('31\u00ad1', 3, 'Guion')"};
    std::vector<Layout> layouts = {
        {"estado VARCHAR(12), strict",
         both("MODIFY estado VARCHAR(12) NULL"),
         both("MODIFY estado VARCHAR(255) NULL"),
         {},
         kStrict},
        {"estado VARCHAR(12), not strict",
         both("MODIFY estado VARCHAR(12) NULL"),
         both("MODIFY estado VARCHAR(255) NULL"),
         {},
         kLoose},
        {"nhc VARCHAR(5), strict", both("MODIFY nhc VARCHAR(5) NOT NULL"), both(kNhc), {}, kStrict},
        {"nhc VARCHAR(5), not strict",
         both("MODIFY nhc VARCHAR(5) NOT NULL"),
         both(kNhc),
         {},
         kLoose},
        {"logs.descripcion VARCHAR(40), strict",
         {"ALTER TABLE Norvelo.logs MODIFY descripcion VARCHAR(40) NOT NULL"},
         {"ALTER TABLE Norvelo.logs MODIFY descripcion VARCHAR(1000) NOT NULL"},
         {},
         kStrict},
        {"logs.descripcion VARCHAR(40), not strict",
         {"ALTER TABLE Norvelo.logs MODIFY descripcion VARCHAR(40) NOT NULL"},
         {"ALTER TABLE Norvelo.logs MODIFY descripcion VARCHAR(1000) NOT NULL"},
         {},
         kLoose},
        {"activo held as text",
         both("MODIFY activo VARCHAR(8) NULL"),
         both("MODIFY activo INT NULL"),
         {"UPDATE Norvelo.stock_hcs_act SET activo = ' 7' WHERE nhc = '306' AND activo = '7'",
          "UPDATE Norvelo.stock_hcs_act SET activo = '4x' WHERE nhc = '306' AND activo = '4'",
          "UPDATE Norvelo.stock_hcs_pasv SET activo = '1.0' WHERE nhc = '307'",
          "UPDATE Norvelo.stock_hcs_act SET activo = '04' WHERE nhc = '310'"},
         kLoose},
        {"nhc CHAR(20)", both("MODIFY nhc CHAR(20) NOT NULL"), both(kNhc), {}, {}},
        {"nhc latin1_bin",
         both("MODIFY nhc VARCHAR(64) CHARACTER SET latin1 COLLATE latin1_bin "
              "NOT NULL"),
         both(kNhc),
         {},
         {}},
        {"nhc utf8mb4_general_nopad_ci",
         both("MODIFY nhc VARCHAR(64) COLLATE utf8mb4_general_nopad_ci NOT NULL"),
         both(kNhc),
         kUcaForms,
         {}},
        {"nhc utf8mb4_uca1400_ai_ci",
         both("MODIFY nhc VARCHAR(64) COLLATE utf8mb4_uca1400_ai_ci NOT NULL"),
         both(kNhc),
         kUcaForms,
         {}},
        {"nhc utf8mb4_unicode_520_nopad_ci",
         both("MODIFY nhc VARCHAR(64) COLLATE utf8mb4_unicode_520_nopad_ci NOT NULL"),
         both(kNhc),
         kUcaForms,
         {}},
        {"nhc utf16_unicode_ci",
         both("MODIFY nhc VARCHAR(64) CHARACTER SET utf16 COLLATE utf16_unicode_ci NOT NULL"),
         both(kNhc),
         kUcaForms,
         {}},
        // The key's first part is not `id`, descending: 304's second row comes first by it.
        {"primary key (part DESC, id)",
         {"ALTER TABLE Norvelo.stock_hcs_act ADD part INT NOT NULL DEFAULT 0 FIRST, DROP PRIMARY "
          "KEY, ADD PRIMARY KEY (part DESC, id), ADD KEY hcs_id (id)"},
         {"ALTER TABLE Norvelo.stock_hcs_act DROP PRIMARY KEY, ADD PRIMARY KEY (id), DROP KEY "
          "hcs_id, DROP part"},
         {"UPDATE Norvelo.stock_hcs_act SET part = 5 WHERE nhc = '304' AND activo = 1",
          "UPDATE Norvelo.stock_hcs_act SET part = 3 WHERE nhc = '306' AND activo = 4"},
         {}},
        // `nhc` of whole numbers, joined by number; with the index on it a number-bound step's
        // first row is the server's order's (304's two rows differ in their status).
        {"nhc INT", both("MODIFY nhc INT NOT NULL"), both(kNhc), {}, {}},
        {"nhc BIGINT UNSIGNED, strict",
         both("MODIFY nhc BIGINT UNSIGNED NOT NULL"),
         both(kNhc),
         {},
         kStrict},
        {"nhc SMALLINT, not strict (123456 clipped)",
         both("MODIFY nhc SMALLINT NOT NULL"),
         both(kNhc),
         {},
         kLoose},
        {"nhc INT, index (nhc, activo, estado)",
         both("MODIFY nhc INT NOT NULL, DROP INDEX idx_nhc, ADD INDEX idx_nhc (nhc, activo, "
              "estado)"),
         both(kNhc + ", DROP INDEX idx_nhc, ADD INDEX idx_nhc (nhc)"),
         {},
         {}},
        {"nhc VARCHAR, index (nhc, activo, estado)",
         both("DROP INDEX idx_nhc, ADD INDEX idx_nhc (nhc, activo, estado)"),
         both("DROP INDEX idx_nhc, ADD INDEX idx_nhc (nhc)"),
         {},
         {}},
        // Keys a double cannot tell apart: 2^53 (a row of no record of the batch), 2^53 + 1
        // and 2^53 + 3.
        {"BIGINT keys beyond 2^53",
         both("MODIFY id BIGINT NOT NULL AUTO_INCREMENT"),
         {"DELETE FROM Norvelo.stock_hcs_act",
          "ALTER TABLE Norvelo.stock_hcs_act MODIFY id INT NOT NULL AUTO_INCREMENT",
          "ALTER TABLE Norvelo.stock_hcs_pasv MODIFY id INT NOT NULL AUTO_INCREMENT"},
         {"UPDATE Norvelo.stock_hcs_act SET id = 9007199254740993 WHERE nhc = '303'",
          "UPDATE Norvelo.stock_hcs_act SET id = 9007199254740995 WHERE nhc = '306' AND activo = "
          "4",
          "INSERT INTO Norvelo.stock_hcs_act (id, nhc, activo, estado) VALUES "
          "(9007199254740992, '399', 16, 'Ajeno'), (9007199254740994, '398', 4, 'Ajeno')"},
         {}},
    };
    Layout& keyed = *std::find_if(layouts.begin(), layouts.end(), [](const Layout& l) {
        return std::string(l.name).starts_with("primary key");
    });
    for (const std::string& a : program_accounts()) {
        keyed.make.push_back("GRANT SELECT (part) ON Norvelo.stock_hcs_act TO " + a);
        keyed.undo.insert(keyed.undo.begin(),
                          "REVOKE SELECT (part) ON Norvelo.stock_hcs_act FROM " + a);
    }
    for (const Layout& l : layouts) {
        admin_->reset_stock();
        const ScopedStatements layout(*admin_, l.make, l.undo);
        const auto seed = [&] {
            seed_every_way();
            for (const std::string& s : l.seed)
                admin_->exec(s);
        };
        for (const char* code : {"DIGI", "EXPOR"}) {
            SCOPED_TRACE(std::string(l.name) + ", " + code);
            on_both(seed, l.session, [&] { return stage(code); });
        }
    }
}

// Another session holds two rows of the batch for longer than the server's lock wait: one the
// per-record engine updates (306), one it only reads past (pasv's 301, which step 1 passes by),
// which a chunk's locking read waits for too. The chunk that times out is rolled back and its
// records go one at a time: 306 is not updated, as on the per-record engine, nor is 309, whose
// insert falls in the gap the other session's (repeatable read) locking read holds after 306;
// the others are.
TEST_F(BatchReviewTest, ALockWaitTimeOutInsideAChunkEndsAsOnThePerRecordEngine) {
    StockAdmin other;
    const auto seed = [&] {
        seed_every_way();
        other.exec("START TRANSACTION");
        other.query("SELECT id FROM Norvelo.stock_hcs_act WHERE nhc = '306' FOR UPDATE");
        other.query("SELECT id FROM Norvelo.stock_hcs_pasv WHERE nhc = '301' FOR UPDATE");
    };
    const RunLeft l = on_both(seed, "SET SESSION innodb_lock_wait_timeout = 1", [&] {
        const sync::RunSummary s = stage("DIGI");
        other.exec("ROLLBACK");
        return s;
    });
    EXPECT_NE(l.counts.find("not updated [306,309]"), std::string::npos) << l;
    EXPECT_EQ(l.logs.size(), 11u) << l;
}

// Records whose rows a number-bound step finds in an order the primary key does not give (an
// index on (nhc, activo, estado) serves the lookup) and that differ in their status: the status
// the log names is the one the number-bound lookup reads first. Both engines leave the same
// tables, and the batch engine, which asks the server that lookup for such a record inside its
// chunk, sends far fewer statements than the per-record engine, not more; a dry run plans the
// same changes on both.
TEST_F(BatchReviewTest, RecordsWhoseFirstRowIsTheServersOrderStayInTheChunk) {
    constexpr int kMany = 200;
    const ScopedStatements layout(
        *admin_,
        {"ALTER TABLE Norvelo.stock_hcs_act MODIFY nhc INT NOT NULL, DROP INDEX "
         "idx_nhc, ADD INDEX idx_nhc (nhc, activo, estado)"},
        {"DELETE FROM Norvelo.stock_hcs_act",
         "ALTER TABLE Norvelo.stock_hcs_act MODIFY nhc VARCHAR(64) NOT NULL, DROP "
         "INDEX idx_nhc, ADD INDEX idx_nhc (nhc)"});
    const auto seed = [&] {
        std::string act, loteado;
        for (int r = 0; r < kMany; ++r) {
            const std::string n = std::to_string(60000 + r);
            act += std::string(r ? ", " : "") + "(" + n + ", 8, 'Ocho'), (" + n + ", 1, 'Uno')";
            loteado += std::string(r ? ", " : "") + "(" + std::to_string(kBatch) + ", '" + n +
                       "', 'B2', 1)";
        }
        admin_->exec("INSERT INTO Norvelo.stock_hcs_act (nhc, activo, estado) VALUES " + act);
        prod_sql("INSERT INTO loteado (Numlote, NHC, NumCaja, es_norvelo) VALUES " + loteado);
    };
    const auto statements = [&] {
        long long n = 0;
        for (const Row& r : admin_->query("SHOW GLOBAL STATUS WHERE Variable_name IN "
                                          "('Com_stmt_execute', 'Com_stmt_prepare')"))
            n += std::stoll(r.at(1).value_or("0"));
        return n;
    };
    long long sent[2] = {0, 0};
    const RunLeft l = on_both(seed, {}, [&] {
        const long long before = statements();
        const sync::RunSummary s = stage("DIGI");
        sent[q_->options.engine == Engine::Batch] = statements() - before;
        return s;
    });
    ASSERT_EQ(l.logs.size(), std::size_t(kMany)) << l;
    EXPECT_EQ(l.logs.front().descripcion,
              "Actualizo stock_hcs_act HC 60000 de Uno a DIGIT. L=2750");
    EXPECT_LT(sent[1] * 2, sent[0]) << "batch " << sent[1] << ", per record " << sent[0];

    SCOPED_TRACE("the dry run's plan");
    std::string plans[2];
    on_both(
        seed, {},
        [&] {
            std::string& plan = plans[q_->options.engine == Engine::Batch];
            return sync::automatic_run(
                *q_, {QString::number(kBatch), "DIGI"}, {},
                [&](const QString&, sync::RecordOutcome, const sync::PlannedChange& c) {
                    plan += (c.change ? c.change->log_text.toStdString() : "-") + '\n';
                });
        },
        false);
    EXPECT_EQ(plans[1], plans[0]);
    EXPECT_EQ(plans[0].rfind("Actualizo stock_hcs_act HC 60000 de Uno a DIGIT. L=2750", 0), 0u)
        << plans[0];
}

} // namespace
} // namespace hcs::test
