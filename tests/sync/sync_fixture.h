#pragma once

// A fixture with the main window's connections and query objects on the private servers,
// emptied stock tables and an empty `loteado`, and the log writer pointed at it.

#include "admin.h"
#include "checks.h"
#include "db/db_error.h"
#include "db/production.h"
#include "db/stock.h"
#include "log/log_host.h"
#include "scoped_faults.h"
#include "sync/run_context.h"
#include "test_env.h"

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
    // Stand-in statement log lines that ran a statement containing `needle`.
    int peer_statements(const std::string& needle);

    std::unique_ptr<StockAdmin> admin_;
    std::unique_ptr<db::StockConnection> uni_c_tolvaren_;
    std::unique_ptr<db::StockQuery> qry_tolvaren_tmp_;
    std::unique_ptr<db::ProductionConnection> con_norvelo_;
    std::unique_ptr<db::ProductionQuery> qry_sql_server_;
    std::unique_ptr<db::ProductionQuery> qry_sql_server_2_;
    std::unique_ptr<sync::RunContext> q_;
};

} // namespace hcs::test
