/*
 * Puts the stock and production servers into a known state before each test and reads back what a
 * sync run left there, in forms that can be compared and printed. Stock rows are seeded and read
 * through the admin connection, apart from the session the run uses, and production rows go in as
 * SQL text over the peer's control channel. The engine comparison ties this together: it seeds,
 * runs and snapshots once per engine, then diffs the two snapshots. The printing helpers supply
 * the text of failures.
 */
#include "sync_fixture.h"

#include "log/log_host.h"

#include <QRegularExpression>
#include <algorithm>
#include <ostream>
#include <sstream>

namespace hcs::test {

// Only a present value is quoted, so SQL NULL, an empty text and the text "NULL" all print
// differently.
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

std::ostream& operator<<(std::ostream& os, const RunLeft& l) {
    os << "counts " << l.counts << "\nact:";
    for (const StockRow& r : l.act)
        os << "\n  " << r;
    os << "\npasv:";
    for (const StockRow& r : l.pasv)
        os << "\n  " << r;
    os << "\nlogs:";
    for (const LogRow& r : l.logs)
        os << "\n  " << r;
    return os;
}

// The two record lists are written out in full, so runs that missed equally many but different
// records do not compare equal.
std::string counts_of(const sync::RunSummary& s) {
    std::ostringstream os;
    os << "records " << s.records << " done " << s.done << " updated " << s.updated << " inserted "
       << s.inserted << " by no step " << s.found_by_no_step << " already " << s.already
       << " resumed " << s.resumed << " not updated [" << s.not_updated.join(u',').toStdString()
       << "] without log [" << s.without_log.join(u',').toStdString() << "] stopped " << s.stopped
       << " error \"" << s.error.toStdString() << '"';
    return os.str();
}

const EngineCase kEngines[2] = {{sync::Engine::PerRecord, "per-record engine"},
                                {sync::Engine::Batch, "batch engine"}};

static std::ostream& operator<<(std::ostream& os, const Row& r) {
    os << "{";
    for (std::size_t i = 0; i < r.size(); ++i)
        opt(os << (i ? ", " : ""), r[i]);
    return os << "}";
}

// Rows are paired by position, not by key, so one row missing near the top can make the rows after
// it differ too.
std::string difference(const Tables& a, const Tables& b) {
    std::ostringstream os;
    const auto table = [&](const char* name, const std::vector<Row>& x, const std::vector<Row>& y) {
        // An equal table adds nothing, which is what keeps the result "" when all three are equal.
        if (x == y)
            return;
        os << name << ": " << x.size() << " rows and " << y.size() << " rows";
        int shown = 0;
        // The longer table sets the bound, so surplus rows are shown too: with 3 and 5 rows, the
        // first three alike, rows 4 and 5 print against "none". The loop ends once five differing
        // rows are shown.
        for (std::size_t i = 0; i < std::max(x.size(), y.size()) && shown < 5; ++i) {
            const bool in_x = i < x.size(), in_y = i < y.size();
            if (in_x && in_y && x[i] == y[i])
                continue;
            ++shown;
            os << "\n  row " << i + 1 << ": ";
            if (in_x)
                os << x[i];
            else
                os << "none";
            os << "\n      against ";
            if (in_y)
                os << y[i];
            else
                os << "none";
        }
        os << "\n";
    };
    table("stock_hcs_act", a.act, b.act);
    table("stock_hcs_pasv", a.pasv, b.pasv);
    table("logs", a.logs, b.logs);
    return os.str();
}

void SyncFixture::SetUp() {
    HCS_REQUIRE_SERVERS();
    admin_ = std::make_unique<StockAdmin>();
    admin_->reset_stock();
    peer_reset(PeerTables::Empty);

    // Each query is built on a connection that already exists. Members are destroyed in reverse
    // order of declaration, so q_ goes first and each query goes before its connection; keep that
    // order in the class.
    uni_c_tolvaren_ = std::make_unique<db::StockConnection>("UniC_tolvaren", stock_server());
    qry_tolvaren_tmp_ = std::make_unique<db::StockQuery>("Qry_tolvaren_tmp", *uni_c_tolvaren_);
    con_norvelo_ = std::make_unique<db::ProductionConnection>("con_norvelo", production_server());
    qry_sql_server_ = std::make_unique<db::ProductionQuery>("qry_sql_server", *con_norvelo_);
    qry_sql_server_2_ = std::make_unique<db::ProductionQuery>("qry_sql_server_2", *con_norvelo_);
    uni_c_tolvaren_->connect();
    con_norvelo_->connect();
    q_.reset(new sync::RunContext{
        *con_norvelo_, *qry_sql_server_, *qry_sql_server_2_, *qry_tolvaren_tmp_, {}});
    // The log writer reaches its query through this global, so it is set only once the query
    // exists and its connection is open.
    log::Frm_main = this;
}

void SyncFixture::TearDown() {
    // GoogleTest destroys the fixture after each test, and the global would otherwise keep
    // pointing at it.
    log::Frm_main = nullptr;
}

// `activo` is pasted in unquoted, so "7" is stored from the number 7, while the other values
// become SQL literals.
void SyncFixture::add_stock(const std::string& table, const std::string& nhc, Opt activo,
                            Opt estado, Opt caja) {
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

// Each call writes the volume as well as its link, so linking one volume to two lotes this way
// would insert the volume twice.
void SyncFixture::add_volume(int idlote, int idvolumen, const std::string& nombre) {
    prod_sql("INSERT INTO Volumen (idvolumen, nombre) VALUES (" + std::to_string(idvolumen) + ", " +
             sql_literal(nombre) + ")");
    prod_sql("INSERT INTO lotesvolumen (idlote, idvolumen) VALUES (" + std::to_string(idlote) +
             ", " + std::to_string(idvolumen) + ")");
}

// A NULL nhc reads as "", since that field cannot hold NULL. Expected rows must be listed in id
// order.
std::vector<StockRow> SyncFixture::rows(const std::string& table) {
    std::vector<StockRow> out;
    for (const Row& r :
         admin_->query("SELECT nhc, caja, activo, estado FROM Norvelo." + table + " ORDER BY id"))
        out.push_back({r[0].value_or(""), r[1], r[2], r[3]});
    return out;
}

Tables SyncFixture::tables() {
    // The columns are asked of the server on each call because tests alter these tables. The list
    // keeps its trailing comma, as the HEX column follows it.
    const auto all = [&](const std::string& table) {
        std::string columns;
        for (const Row& r : admin_->query("SELECT COLUMN_NAME FROM information_schema.COLUMNS "
                                          "WHERE TABLE_SCHEMA = 'Norvelo' AND TABLE_NAME = '" +
                                          table +
                                          "' AND COLUMN_NAME NOT IN ('id', 'fecha_hora') "
                                          "AND EXTRA NOT LIKE '%auto_increment%' "
                                          "ORDER BY ORDINAL_POSITION"))
            columns += "`" + r.at(0).value_or("") + "`, ";
        std::string bytes;
        // Walks the quoted names, `at` on an opening backtick and `end` on its closing one:
        // "`nhc`, " adds ", CAST(`nhc` AS BINARY)". This relies on no column name containing a
        // backtick.
        for (std::size_t at = 0; (at = columns.find('`', at)) != std::string::npos;) {
            const std::size_t end = columns.find('`', at + 1);
            bytes += ", CAST(" + columns.substr(at, end + 1 - at) + " AS BINARY)";
            at = end + 1;
        }
        // The 0x1F separator keeps "4","2" (341F32) apart from "42","" (34321F). CONCAT_WS skips
        // NULLs, so it is the plain columns in front that show which one was NULL.
        return admin_->query("SELECT " + columns + "HEX(CONCAT_WS(0x1F" + bytes +
                             ")) FROM Norvelo." + table + " ORDER BY id");
    };
    return {all("stock_hcs_act"), all("stock_hcs_pasv"), all("logs")};
}

Tables SyncFixture::on_each_engine(const std::function<void()>& seed,
                                   const std::function<void()>& body) {
    std::vector<Tables> left;
    const sync::Engine before = q_->options.engine;
    for (const EngineCase& e : kEngines) {
        SCOPED_TRACE(e.name);
        engine_ = &e;
        // Seeding comes before the reconnect, so the new session and the emptied catalog first
        // meet the tables as this pass starts them.
        seed();
        uni_c_tolvaren_->connect();
        q_->catalog = {};
        q_->options.engine = e.engine;
        // Read after the seed, whose own commits would otherwise count towards the batch engine's.
        const long long commits = commit_count();
        body();
        if (e.engine == sync::Engine::Batch)
            batch_commits_ = commit_count() - commits;
        // A failed ASSERT in `body` returns from `body` alone, so the snapshot is still taken and
        // the other engine still runs.
        left.push_back(tables());
    }
    engine_ = &kEngines[0];
    q_->options.engine = before;
    // The index order follows kEngines: left[0] is the per-record engine's snapshot, left[1] the
    // batch engine's.
    EXPECT_EQ(difference(left[1], left[0]), "")
        << "the batch engine left other tables (first) than the per-record one (second)";
    return left[0];
}

// The counter is server-wide because the commits happen in the program's session, not the admin's;
// other sessions' commits count too. The escaped underscore matches literally, where a bare one in
// LIKE matches any character.
long long SyncFixture::commit_count() {
    return std::stoll(
        admin_->query("SHOW GLOBAL STATUS LIKE 'Com\\_commit'").at(0).at(1).value_or("0"));
}

std::vector<sync::RecordResult> SyncFixture::update(sync::TextBinding& binding,
                                                    const std::vector<std::string>& records,
                                                    const sync::NewStatus& status,
                                                    sync::Fallback fallback, bool dry_run) {
    sync::RecordList list;
    for (const std::string& r : records)
        list.emplace_back(QString::fromStdString(r));
    std::vector<sync::RecordResult> results;
    sync::RecordHooks hooks;
    // The index must equal the number of results so far, so a skipped, repeated or swapped report
    // fails here. Reports missing at the end only leave the returned list short.
    hooks.done = [&](int i, const sync::RecordResult& r) {
        EXPECT_EQ(i, int(results.size())) << "results out of the list's order";
        results.push_back(r);
    };
    sync::update_records(*q_, binding, list, status, fallback, dry_run, hooks);
    return results;
}

std::string SyncFixture::summary_texts(const sync::RunSummary& s) {
    // The blank before the name goes with the value, so " seconds=3 done=2" becomes " done=2".
    // Only the summary line is stripped; the message is appended unchanged.
    static const QRegularExpression times(QStringLiteral(" (started|waited|seconds)=\\S+"));
    return (sync::summary_line(s).replace(times, QString()) + u'\n' + sync::summary_message(s))
        .toStdString();
}

std::vector<sync::RecordOutcome> SyncFixture::outcomes(const std::vector<sync::RecordResult>& r) {
    std::vector<sync::RecordOutcome> out;
    for (const sync::RecordResult& x : r)
        out.push_back(x.outcome);
    return out;
}

// `n` stays unquoted so that a text nhc is compared as a number: 42 then selects "042" and "42 "
// as well as "42".
std::set<std::string> SyncFixture::number_match(const std::string& table, const std::string& n) {
    std::set<std::string> ids;
    for (const Row& r : admin_->query("SELECT id FROM Norvelo." + table + " WHERE nhc = " + n))
        ids.insert(r[0].value_or(""));
    return ids;
}

std::vector<LogRow> SyncFixture::logs() {
    std::vector<LogRow> out;
    for (const Row& r : admin_->query("SELECT descripcion, tipo_mensaje, usuario FROM Norvelo.logs "
                                      "ORDER BY id")) {
        // The user is checked here because LogRow does not carry it. A NULL user fails as "", and
        // the row is returned either way.
        EXPECT_EQ(r[2].value_or(""), "automata");
        out.push_back({r[0].value_or(""), r[1].value_or("")});
    }
    return out;
}

// Counts lines, not occurrences: a line holding `needle` twice adds one.
int SyncFixture::peer_statements(const std::string& needle) {
    int n = 0;
    for (const std::string& l : peer_log_lines())
        if (l.find(needle) != std::string::npos)
            ++n;
    return n;
}

} // namespace hcs::test
