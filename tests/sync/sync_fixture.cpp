#include "sync_fixture.h"

#include "log/log_host.h"

#include <ostream>

namespace hcs::test {

// NULL is printed bare and text in quotes, so a failure message tells a NULL from an empty text.
// The stream is returned so that callers can go on writing to it.
static std::ostream& opt(std::ostream& os, const Opt& v) {
    return v ? os << '"' << *v << '"' : os << "NULL";
}

std::ostream& operator<<(std::ostream& os, const StockRow& r) {
    os << "{nhc \"" << r.nhc << "\", caja ";
    opt(os, r.caja) << ", activo ";
    opt(os, r.activo) << ", estado ";
    return opt(os, r.estado) << "}";
}

std::ostream& operator<<(std::ostream& os, const LogRow& r) {
    return os << "{\"" << r.descripcion << "\", " << r.tipo_mensaje << "}";
}

void SyncFixture::SetUp() {
    HCS_REQUIRE_SERVERS();
    admin_ = std::make_unique<StockAdmin>();
    admin_->reset_stock();
    peer_reset(PeerTables::Empty);

    uni_c_tolvaren_ = std::make_unique<db::StockConnection>("UniC_tolvaren", stock_server());
    qry_tolvaren_tmp_ = std::make_unique<db::StockQuery>("Qry_tolvaren_tmp", *uni_c_tolvaren_);
    con_norvelo_ = std::make_unique<db::ProductionConnection>("con_norvelo", production_server());
    // The name given here starts the error texts that tests compare, as in "qry_sql_server: Cannot
    // perform this operation on a closed dataset".
    qry_sql_server_ = std::make_unique<db::ProductionQuery>("qry_sql_server", *con_norvelo_);
    qry_sql_server_2_ = std::make_unique<db::ProductionQuery>("qry_sql_server_2", *con_norvelo_);
    uni_c_tolvaren_->connect();
    con_norvelo_->connect();
    q_.reset(new sync::RunContext{
        *con_norvelo_, *qry_sql_server_, *qry_sql_server_2_, *qry_tolvaren_tmp_, {}});
    // The log writer gets its query from this host, so it has to be set before a run writes its
    // first log row.
    log::Frm_main = this;
}

void SyncFixture::TearDown() {
    // The fixture object is destroyed after each test, and the global pointer must not outlive it.
    log::Frm_main = nullptr;
}

void SyncFixture::add_stock(const std::string& table, const std::string& nhc, Opt activo,
                            Opt estado, Opt caja) {
    // `activo` is joined in unquoted, as a number or NULL, while the other values are quoted as
    // literals.
    admin_->exec("INSERT INTO Norvelo." + table +
                 " (nhc, caja, fecha_hora, activo, estado) VALUES (" + sql_literal(nhc) + ", " +
                 sql_literal(caja) + ", '2020-01-02 03:04:05', " + (activo ? *activo : "NULL") +
                 ", " + sql_literal(estado) + ")");
}

void SyncFixture::prod_sql(const std::string& statement) {
    peer_control("sql " + statement);
}

void SyncFixture::add_loteado(int numlote, const Opt& nhc, const Opt& numcaja, int es_norvelo,
                              Opt incidencia) {
    prod_sql("INSERT INTO loteado (Numlote, NHC, NumCaja, es_norvelo, Incidencia) VALUES (" +
             std::to_string(numlote) + ", " + sql_literal(nhc) + ", " + sql_literal(numcaja) +
             ", " + std::to_string(es_norvelo) + ", " + (incidencia ? *incidencia : "NULL") + ")");
}

void SyncFixture::add_lote(int idlote, const std::string& dat) {
    prod_sql("INSERT INTO lotes (idlote, DAT) VALUES (" + std::to_string(idlote) + ", " +
             sql_literal(dat) + ")");
}

void SyncFixture::add_volume(int idlote, int idvolumen, const std::string& nombre) {
    prod_sql("INSERT INTO Volumen (idvolumen, nombre) VALUES (" + std::to_string(idvolumen) + ", " +
             sql_literal(nombre) + ")");
    // The volume belongs to a batch through this link row.
    prod_sql("INSERT INTO lotesvolumen (idlote, idvolumen) VALUES (" + std::to_string(idlote) +
             ", " + std::to_string(idvolumen) + ")");
}

std::vector<StockRow> SyncFixture::rows(const std::string& table) {
    std::vector<StockRow> out;
    // Order by id is insertion order, which the expected lists rely on. A NULL `nhc` reads as an
    // empty text; the other columns keep NULL.
    for (const Row& r :
         admin_->query("SELECT nhc, caja, activo, estado FROM Norvelo." + table + " ORDER BY id"))
        out.push_back({r[0].value_or(""), r[1], r[2], r[3]});
    return out;
}

std::set<std::string> SyncFixture::number_match(const std::string& table, const std::string& n) {
    std::set<std::string> ids;
    // `n` stays unquoted so that the server compares numbers: 42 also selects a stored "042".
    for (const Row& r : admin_->query("SELECT id FROM Norvelo." + table + " WHERE nhc = " + n))
        ids.insert(r[0].value_or(""));
    return ids;
}

std::vector<LogRow> SyncFixture::logs() {
    std::vector<LogRow> out;
    for (const Row& r : admin_->query("SELECT descripcion, tipo_mensaje, usuario FROM Norvelo.logs "
                                      "ORDER BY id")) {
        // The user is checked here for each row read, so LogRow does not carry it.
        EXPECT_EQ(r[2].value_or(""), "automata");
        out.push_back({r[0].value_or(""), r[1].value_or("")});
    }
    return out;
}

int SyncFixture::peer_statements(const std::string& needle) {
    int n = 0;
    // Counts lines, so a line containing the text twice counts once.
    for (const std::string& l : peer_log_lines())
        if (l.find(needle) != std::string::npos)
            ++n;
    return n;
}

} // namespace hcs::test
