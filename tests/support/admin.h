#pragma once

// Test-side access to the servers, outside the program's own database layer: seeding and
// reading the stock tables as root over the server's socket, and steering the production
// stand-in through its control socket.

#include <optional>
#include <string>
#include <vector>

namespace hcs::test {

using Row = std::vector<std::optional<std::string>>;

// A SQL literal for test seeds: `value` quoted, each quote doubled; NULL for nullopt. Both
// servers read it alike: the stand-in's SQLite knows no backslash escapes, and StockAdmin's
// sessions run with NO_BACKSLASH_ESCAPES.
std::string sql_literal(const std::optional<std::string>& value);

// Root on one stock server (`stock` or `mirror`), over its UNIX socket, in a session where a
// backslash in a literal is an ordinary character. Every call throws std::runtime_error with
// the server's message on failure.
class StockAdmin {
public:
    explicit StockAdmin(const std::string& which = "stock");
    ~StockAdmin();
    StockAdmin(const StockAdmin&) = delete;
    StockAdmin& operator=(const StockAdmin&) = delete;

    void exec(const std::string& sql);
    std::vector<Row> query(const std::string& sql);
    std::string scalar(const std::string& sql); // first column of the first row; "" for NULL

    // Revokes `privilege` (one, e.g. "INSERT") from `account` ('user'@'host') on every table of
    // Norvelo it is granted on, and returns the statements that grant it back.
    std::vector<std::string> revoke(const std::string& privilege, const std::string& account);

    // Empties the three stock tables, and removes the run journals of $XDG_STATE_HOME.
    void reset_stock();

private:
    void* mysql_;
};

// How the stand-in's production tables are left by peer_reset().
enum class PeerTables {
    Fixture, // as tests/fixtures/production.sql fills them
    Empty,   // loteado, lotes, lotesvolumen and Volumen emptied
};

// Brings the production stand-in back to its start: accepting connections, failing no
// statement, its fixture loaded into a fresh database (which also undoes a renamed table),
// `tables` as asked, and its statement log emptied last.
void peer_reset(PeerTables tables = PeerTables::Fixture);

// Sends one command to the production stand-in's control socket and returns its answer line.
// Throws std::runtime_error when it cannot reach it or the answer is not "ok".
std::string peer_control(const std::string& command);

// The stand-in's statement log, one JSON object per line.
std::vector<std::string> peer_log_lines();

// The lines of that log for requests other than logins: what a client asked.
std::vector<std::string> peer_statement_lines();

} // namespace hcs::test
