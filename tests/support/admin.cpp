#include "admin.h"

#include "test_env.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mysql.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace hcs::test {

static MYSQL* my(void* p) {
    return static_cast<MYSQL*>(p);
}

StockAdmin::StockAdmin(const std::string& which) {
    // A value of `which` other than "mirror" selects the stock server.
    const char* var = which == "mirror" ? "HCS_MIRROR_ADMIN_SOCKET" : "HCS_STOCK_ADMIN_SOCKET";
    const std::string sock = env(var).value_or("");
    mysql_ = mysql_init(nullptr);
    // CLIENT_MULTI_STATEMENTS lets one exec() carry several statements separated by semicolons, as
    // reset_stock() does.
    if (mysql_real_connect(my(mysql_), nullptr, "root", nullptr, nullptr, 0, sock.c_str(),
                           CLIENT_MULTI_STATEMENTS) == nullptr) {
        // The message belongs to the handle, so it is copied before mysql_close() frees it.
        std::string msg = mysql_error(my(mysql_));
        mysql_close(my(mysql_));
        throw std::runtime_error("admin connect to " + which + ": " + msg);
    }
    mysql_set_character_set(my(mysql_), "utf8mb4");
    // The destructor does not run for an object whose constructor throws, so the handle is closed
    // here.
    try {
        // The modes already set are kept. NULLIF turns an empty sql_mode into NULL, which
        // CONCAT_WS skips, so the list never starts with a comma.
        exec("SET SESSION sql_mode = CONCAT_WS(',', NULLIF(@@sql_mode, ''), "
             "'NO_BACKSLASH_ESCAPES')");
    } catch (...) {
        mysql_close(my(mysql_));
        throw;
    }
}

StockAdmin::~StockAdmin() {
    mysql_close(my(mysql_));
}

void StockAdmin::exec(const std::string& sql) {
    if (mysql_real_query(my(mysql_), sql.data(), sql.size()) != 0)
        throw std::runtime_error("admin: " + std::string(mysql_error(my(mysql_))) + " in: " + sql);
    // Results must be drained, also those of a SELECT nobody reads: the connection refuses a new
    // command while one is pending.
    do {
        if (MYSQL_RES* r = mysql_store_result(my(mysql_)))
            mysql_free_result(r);
    } while (mysql_next_result(my(mysql_)) == 0);
}

std::vector<Row> StockAdmin::query(const std::string& sql) {
    if (mysql_real_query(my(mysql_), sql.data(), sql.size()) != 0)
        throw std::runtime_error("admin: " + std::string(mysql_error(my(mysql_))) + " in: " + sql);
    std::vector<Row> rows;
    MYSQL_RES* r = mysql_store_result(my(mysql_));
    if (r == nullptr)
        return rows;
    const unsigned n = mysql_num_fields(r);
    while (MYSQL_ROW row = mysql_fetch_row(r)) {
        // The lengths let a value with a zero byte come through whole; a NULL column becomes
        // nullopt, distinct from an empty string.
        unsigned long* len = mysql_fetch_lengths(r);
        Row out;
        for (unsigned i = 0; i < n; ++i)
            out.push_back(row[i] ? std::optional<std::string>(std::string(row[i], len[i]))
                                 : std::nullopt);
        rows.push_back(std::move(out));
    }
    mysql_free_result(r);
    return rows;
}

// No row, a NULL and an empty text all come back as "", so a caller that must tell them apart
// needs query().
std::string StockAdmin::scalar(const std::string& sql) {
    auto rows = query(sql);
    if (rows.empty() || rows[0].empty() || !rows[0][0])
        return {};
    return *rows[0][0];
}

// The text 12'3 becomes '12''3'. A backslash is copied as it is.
std::string sql_literal(const std::optional<std::string>& value) {
    if (!value)
        return "NULL";
    std::string out = "'";
    for (char c : *value)
        out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
}

void StockAdmin::reset_stock() {
    exec("DELETE FROM Norvelo.stock_hcs_act; DELETE FROM Norvelo.stock_hcs_pasv; "
         "DELETE FROM Norvelo.logs;");
    // Journals of runs on the rows just deleted would make the next run skip its records.
    if (const char* state = std::getenv("XDG_STATE_HOME"); state != nullptr && *state != '\0')
        std::filesystem::remove_all(std::filesystem::path(state) / "actualiza_hcs");
}

// Works in two passes, because the server lists grants on whole tables and grants on columns in
// separate views. Each REVOKE is paired with a GRANT of the same scope, so running the returned
// statements restores what was there.
std::vector<std::string> StockAdmin::revoke(const std::string& privilege,
                                            const std::string& account) {
    std::vector<std::string> grant_back;
    for (const Row& row :
         query("SELECT TABLE_NAME FROM information_schema.TABLE_PRIVILEGES "
               "WHERE TABLE_SCHEMA = 'Norvelo' AND GRANTEE = " +
               sql_literal(account) + " AND PRIVILEGE_TYPE = " + sql_literal(privilege))) {
        const std::string table = "Norvelo.`" + row.at(0).value_or("") + "`";
        exec("REVOKE " + privilege + " ON " + table + " FROM " + account);
        grant_back.push_back("GRANT " + privilege + " ON " + table + " TO " + account);
    }
    // Grants by column, as the program's accounts have them.
    for (const Row& row :
         query("SELECT TABLE_NAME, GROUP_CONCAT(COLUMN_NAME ORDER BY COLUMN_NAME SEPARATOR ', ') "
               "FROM information_schema.COLUMN_PRIVILEGES WHERE TABLE_SCHEMA = 'Norvelo' AND "
               "GRANTEE = " +
               sql_literal(account) + " AND PRIVILEGE_TYPE = " + sql_literal(privilege) +
               " GROUP BY TABLE_NAME")) {
        // The query gives one row a table, its columns joined: INSERT on columns a and b becomes
        // "INSERT (a, b)".
        const std::string table = "Norvelo.`" + row.at(0).value_or("") + "`";
        const std::string what = privilege + " (" + row.at(1).value_or("") + ")";
        exec("REVOKE " + what + " ON " + table + " FROM " + account);
        grant_back.push_back("GRANT " + what + " ON " + table + " TO " + account);
    }
    // Revoking nothing is an error, since a test would otherwise run without the fault it asked
    // for.
    if (grant_back.empty())
        throw std::runtime_error(account + " holds " + privilege + " on no table of Norvelo");
    return grant_back;
}

std::string peer_control(const std::string& command) {
    const std::string path = env("HCS_PEER_CONTROL").value_or("");
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (path.size() >= sizeof a.sun_path)
        throw std::runtime_error("peer control path too long");
    // The address was zeroed and the path is shorter than sun_path, so a terminating zero follows
    // the copied bytes.
    path.copy(a.sun_path, path.size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot reach the production stand-in at " + path);
    }
    std::string line = command + "\n";
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        ::close(fd);
        throw std::runtime_error("peer control write failed");
    }
    // A stand-in that cannot answer (left stopped by a test that was killed, for one) fails the
    // test instead of hanging the whole run.
    constexpr int kAnswerSeconds = 60;
    // The limit holds for each read(), not for the answer as a whole.
    const timeval limit{kAnswerSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string answer;
    char c;
    ssize_t got = 0;
    // Stops at the newline or when the other side closes; in the second case the text received so
    // far is judged below.
    while ((got = ::read(fd, &c, 1)) == 1 && c != '\n')
        answer += c;
    ::close(fd);
    if (got < 0)
        throw std::runtime_error("peer control '" + command + "': no answer within " +
                                 std::to_string(kAnswerSeconds) + " s");
    // Only the start is compared, so an answer may carry more text after "ok".
    if (answer.rfind("ok", 0) != 0)
        throw std::runtime_error("peer control '" + command + "': " + answer);
    return answer;
}

void peer_reset(PeerTables tables) {
    peer_control("accept");
    peer_control("pass");
    peer_control("reset");
    // The tables are emptied after "reset", which would fill them again, and before "clear-log",
    // so that these statements do not stay in the log.
    if (tables == PeerTables::Empty)
        for (const char* t : {"loteado", "lotes", "lotesvolumen", "Volumen"})
            peer_control(std::string("sql DELETE FROM ") + t);
    peer_control("clear-log");
}

// A log that cannot be opened reads as one without lines.
std::vector<std::string> peer_log_lines() {
    std::vector<std::string> lines;
    std::ifstream in(env("HCS_PEER_LOG").value_or(""));
    for (std::string l; std::getline(in, l);)
        if (!l.empty())
            lines.push_back(l);
    return lines;
}

std::vector<std::string> peer_statement_lines() {
    std::vector<std::string> out;
    // The match is on the exact text, with one space after the colon; a log written with other
    // spacing would let logins through.
    for (std::string& line : peer_log_lines())
        if (line.find("\"kind\": \"login\"") == std::string::npos)
            out.push_back(std::move(line));
    return out;
}

} // namespace hcs::test
