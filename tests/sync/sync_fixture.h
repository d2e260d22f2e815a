#pragma once

// A fixture with the main window's connections and query objects on the private servers,
// emptied stock tables and an empty `loteado`, and the log writer pointed at it; and the two
// engines that update_records() may send a run's records through, each case run on both from
// the same starting tables.

#include "admin.h"
#include "checks.h"
#include "db/db_error.h"
#include "db/production.h"
#include "db/stock.h"
#include "log/log_host.h"
#include "scoped_faults.h"
#include "sync/record_runner.h"
#include "sync/run_context.h"
#include "sync/run_summary.h"
#include "test_env.h"

#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace hcs::test {

using Opt = std::optional<std::string>;

struct StockRow {
    std::string nhc;
    Opt caja;
    Opt activo;
    Opt estado;
    bool operator==(const StockRow&) const = default;
};

struct LogRow {
    std::string descripcion;
    std::string tipo_mensaje;
    bool operator==(const LogRow&) const = default;
};

std::ostream& operator<<(std::ostream& os, const StockRow& r);
std::ostream& operator<<(std::ostream& os, const LogRow& r);

// An engine of update_records() (RunOptions::engine), named for a failure's trace.
struct EngineCase {
    sync::Engine engine;
    const char* name;
};
// The per-record engine first: it is the reference the batch engine must give.
extern const EngineCase kEngines[2];

// Every column of the stock tables and the log table but `id`, `fecha_hora` and any other the
// server numbers (AUTO_INCREMENT), in id order, each row ending with the hex of its stored
// bytes, so that texts alike as shown (another character set, a padded CHAR) still differ. The
// numbered columns are left out: the starting tables of two runs are seeded apart, and an
// insert's number depends on what the table held before.
struct Tables {
    std::vector<Row> act, pasv, logs;
    bool operator==(const Tables&) const = default;
};
// Where `a` and `b` differ, the first few rows of each table that do; "" when they are equal.
std::string difference(const Tables& a, const Tables& b);

// What a run leaves, to hold one engine's run to the other's: both stock tables and the log
// table (times and ids aside) and the run's counts (counts_of()).
struct RunLeft {
    std::vector<StockRow> act, pasv;
    std::vector<LogRow> logs;
    std::string counts;
    bool operator==(const RunLeft&) const = default;
};
std::ostream& operator<<(std::ostream& os, const RunLeft& l);
// The counts of a run's summary, and its error, in one line.
std::string counts_of(const sync::RunSummary& s);

class SyncFixture : public ::testing::Test, public log::LogHost {
protected:
    void SetUp() override;
    void TearDown() override;
    db::StockQuery& Qry_tolvaren_tmp() override { return *qry_tolvaren_tmp_; }

    // Seeds, as root / through the stand-in's control socket.
    void add_stock(const std::string& table, const std::string& nhc, Opt activo, Opt estado,
                   Opt caja = "C1");
    void add_loteado(int numlote, const Opt& nhc, const Opt& numcaja = "B1", int es_norvelo = 1,
                     Opt incidencia = std::nullopt);
    void add_lote(int idlote, const std::string& dat);
    void add_volume(int idlote, int idvolumen, const std::string& nombre);
    void prod_sql(const std::string& sqlite_statement);

    std::vector<StockRow> rows(const std::string& table);
    // The ids of the rows of `table` that the stock server's own number compare selects for
    // the number `n` (a literal).
    std::set<std::string> number_match(const std::string& table, const std::string& n);
    std::vector<LogRow> logs();
    Tables tables();

    // Runs `body` once on each engine (q_->options.engine, in a new stock session with the
    // catalog read anew, as at the start of a run), each time after `seed` has set up the
    // starting tables, with the engine's name on every failure; `body` checks what the case
    // expects. Then both engines must have left the same tables; returns the reference's.
    Tables on_each_engine(const std::function<void()>& seed, const std::function<void()>& body);
    // The engine on_each_engine() runs, for a body that names it.
    const EngineCase& engine() const { return *engine_; }
    // The transactions the stock server committed while the batch engine ran the body of the
    // last on_each_engine(): its chunks (0 when every record went one at a time).
    long long batch_commits() const { return batch_commits_; }

    // `records` through update_records() as a run sends them, with their results in the
    // list's order.
    std::vector<sync::RecordResult> update(sync::TextBinding& binding,
                                           const std::vector<std::string>& records,
                                           const sync::NewStatus& status, sync::Fallback fallback,
                                           bool dry_run = false);
    // A run's summary line and error-box text, without its times (started, waited, seconds),
    // to compare the runs of two engines by.
    static std::string summary_texts(const sync::RunSummary& s);
    // The outcomes of those results.
    static std::vector<sync::RecordOutcome> outcomes(const std::vector<sync::RecordResult>& r);
    // Stand-in statement log lines that ran a statement containing `needle`.
    int peer_statements(const std::string& needle);

    std::unique_ptr<StockAdmin> admin_;
    std::unique_ptr<db::StockConnection> uni_c_tolvaren_;
    std::unique_ptr<db::StockQuery> qry_tolvaren_tmp_;
    std::unique_ptr<db::ProductionConnection> con_norvelo_;
    std::unique_ptr<db::ProductionQuery> qry_sql_server_;
    std::unique_ptr<db::ProductionQuery> qry_sql_server_2_;
    std::unique_ptr<sync::RunContext> q_;

private:
    long long commit_count();

    const EngineCase* engine_ = &kEngines[0];
    long long batch_commits_ = 0;
};

} // namespace hcs::test
