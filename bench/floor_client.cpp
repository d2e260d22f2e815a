// The floor for the program's automatic run: the same statements, with the same texts and the
// same bound types, in the same order, for the same records, through the same client libraries
// (MariaDB Connector/C and ODBC with FreeTDS) used as cheaply as they can be, and reading the
// same values. No Qt, no window, no error boxes. Whatever time the program takes beyond this
// client's is the program's own.
//
//   hcs_floor_client BATCH STAGE
//   hcs_floor_client --probe NHC [MS]
//
// --probe is another client of the stock server during a run: until its standard input is
// closed it updates the stock_hcs_act rows of record NHC (by text, an index lookup; the update
// changes no value but locks the rows like any other) again and again, MS milliseconds apart
// (default 2), then prints how many updates it made and how long the slowest waited, in
// milliseconds, on one line.
//
// Connection settings come from the environment that tests/servers/servers.sh exports:
// HCS_STOCK_HOST, HCS_STOCK_PORT, HCS_STOCK_USER, HCS_STOCK_PASSWORD, HCS_MIRROR_PORT,
// HCS_MIRROR_USER, HCS_MIRROR_PASSWORD,
// HCS_PROD_HOST, HCS_PROD_PORT, HCS_PROD_USER, HCS_PROD_PASSWORD (passwords never go on a
// command line). Prints one line of counts to stdout; exits 1 on any failure, with the
// client library's message on stderr, since a benchmark run that meets an error measures
// nothing.

#include "db/production_sql.h"
#include "db/stock_sql.h"
#include "sync/cascade.h"
#include "sync/key_order.h"
#include "sync/record_number.h"
#include "sync/survey_chunks.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mysql.h>
#include <optional>
#include <poll.h>
#include <sql.h>
#include <sqlext.h>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {

namespace prod = hcs::db::production;
namespace stk = hcs::db::stock;
namespace cascade = hcs::sync::cascade;
namespace key_order = hcs::sync::key_order;
namespace record_number = hcs::sync::record_number;
namespace survey_chunks = hcs::sync::survey_chunks;

struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string env(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0')
        throw Failure(std::string("environment variable ") + name + " is not set");
    return v;
}

// Year-month-day hour:minute:second of the local time, without leading zeros.
std::string timestamp_now() {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%d-%d-%d %d:%d:%d", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

// -- stock: one server-side prepared statement per text, executed again with new values -------

// A bound value; `text` must outlive the execution.
struct Value {
    bool is_number;
    std::int64_t number;
    std::string_view text;
};
Value num(std::int64_t n) {
    return {true, n, {}};
}
Value txt(std::string_view s) {
    return {false, 0, s};
}

class Stock {
public:
    Stock(const std::string& host, unsigned port, const std::string& user,
          const std::string& password) {
        mysql_ = mysql_init(nullptr);
        const unsigned timeout = 15, rw_timeout = 60;
        mysql_optionsv(mysql_, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
        mysql_optionsv(mysql_, MYSQL_OPT_READ_TIMEOUT, &rw_timeout);
        mysql_optionsv(mysql_, MYSQL_OPT_WRITE_TIMEOUT, &rw_timeout);
        mysql_optionsv(mysql_, MYSQL_SET_CHARSET_NAME, "utf8mb4");
        if (mysql_real_connect(mysql_, host.c_str(), user.c_str(), password.c_str(), "Norvelo",
                               port, nullptr, 0) == nullptr)
            throw Failure(std::string("stock connect: ") + mysql_error(mysql_));
        // The program's session set-up: set, then read back (the bench's servers keep no
        // sql_mode part that the program would clear).
        if (mysql_query(mysql_, stk::kSessionSetSql) != 0 ||
            mysql_query(mysql_, stk::kSessionReadSql) != 0)
            throw Failure(std::string("stock session: ") + mysql_error(mysql_));
        MYSQL_RES* res = mysql_store_result(mysql_);
        MYSQL_ROW row = res != nullptr ? mysql_fetch_row(res) : nullptr;
        if (row == nullptr || row[6] == nullptr)
            throw Failure("stock session: no max_allowed_packet");
        max_packet_ = std::strtoull(row[6], nullptr, 10);
        mysql_free_result(res);
    }
    std::uint64_t max_packet() const { return max_packet_; }
    ~Stock() {
        for (auto& [text, st] : statements_)
            mysql_stmt_close(st);
        mysql_close(mysql_);
    }
    Stock(const Stock&) = delete;
    Stock& operator=(const Stock&) = delete;

    // Runs `sql` with `values`. For a statement with a result, returns the number of rows and
    // puts the first row's first column (`estado`) into `first`, or every row's into `all` (the
    // further columns, where there are any, each after a tab).
    std::uint64_t run(const char* sql, std::initializer_list<Value> values,
                      std::string* first = nullptr, std::vector<std::string>* all = nullptr) {
        return run_values(sql, values, first, all);
    }
    std::uint64_t run(const char* sql, const std::vector<Value>& values,
                      std::string* first = nullptr, std::vector<std::string>* all = nullptr) {
        return run_values(sql, values, first, all);
    }

private:
    template <class Values>
    std::uint64_t run_values(const char* sql, const Values& values, std::string* first,
                             std::vector<std::string>* all) {
        MYSQL_STMT* st = statement(sql);
        MYSQL_BIND in[8];
        std::memset(in, 0, sizeof in);
        std::int64_t numbers[8];
        unsigned long lengths[8];
        std::size_t k = 0;
        for (const Value& v : values) {
            if (v.is_number) {
                numbers[k] = v.number;
                in[k].buffer_type = MYSQL_TYPE_LONGLONG;
                in[k].buffer = &numbers[k];
            } else {
                lengths[k] = static_cast<unsigned long>(v.text.size());
                in[k].buffer_type = MYSQL_TYPE_STRING;
                in[k].buffer = const_cast<char*>(v.text.data());
                in[k].buffer_length = lengths[k];
                in[k].length = &lengths[k];
            }
            ++k;
        }
        if (mysql_stmt_bind_param(st, in) != 0 || mysql_stmt_execute(st) != 0)
            fail(st);
        ++executed_;
        if (mysql_stmt_field_count(st) == 0) {
            insert_id_ = mysql_stmt_insert_id(st);
            return mysql_stmt_affected_rows(st);
        }

        // Every column is bound (the library reads one bind per column); the first is read.
        const unsigned columns = mysql_stmt_field_count(st);
        std::vector<std::array<char, 1024>> bufs(columns);
        std::vector<unsigned long> lens(columns, 0);
        std::vector<my_bool> nulls(columns, 0);
        std::vector<MYSQL_BIND> out(columns);
        std::memset(out.data(), 0, sizeof(MYSQL_BIND) * columns);
        for (unsigned c = 0; c < columns; ++c) {
            out[c].buffer_type = MYSQL_TYPE_STRING;
            out[c].buffer = bufs[c].data();
            out[c].buffer_length = bufs[c].size();
            out[c].length = &lens[c];
            out[c].is_null = &nulls[c];
        }
        const char* buf = bufs[0].data();
        const unsigned long& len = lens[0];
        const my_bool& is_null = nulls[0];
        if (mysql_stmt_bind_result(st, out.data()) != 0 || mysql_stmt_store_result(st) != 0)
            fail(st);
        const std::uint64_t rows = mysql_stmt_num_rows(st);
        for (std::uint64_t r = 0; r < rows && (first != nullptr || all != nullptr); ++r) {
            const int rc = mysql_stmt_fetch(st);
            if (rc != 0 && rc != MYSQL_DATA_TRUNCATED)
                fail(st);
            std::string value =
                is_null ? "" : std::string(buf, std::min<std::size_t>(len, bufs[0].size()));
            for (unsigned c = 1; all != nullptr && c < columns; ++c)
                value += '\t' + (nulls[c] ? std::string()
                                          : std::string(bufs[c].data(),
                                                        std::min<std::size_t>(lens[c], 1024)));
            if (first != nullptr) {
                *first = value;
                first = nullptr;
            }
            if (all != nullptr)
                all->push_back(value);
            else
                break;
        }
        mysql_stmt_free_result(st);
        return rows;
    }

public:
    std::uint64_t executed() const { return executed_; }
    std::uint64_t insert_id() const { return insert_id_; }

private:
    MYSQL_STMT* statement(const char* sql) {
        // The texts are the constants of stock_sql.h, so their addresses name them.
        if (auto it = statements_.find(sql); it != statements_.end())
            return it->second;
        MYSQL_STMT* st = mysql_stmt_init(mysql_);
        if (st == nullptr || mysql_stmt_prepare(st, sql, std::strlen(sql)) != 0)
            throw Failure(std::string("stock prepare: ") + mysql_error(mysql_));
        statements_.emplace(sql, st);
        return st;
    }
    [[noreturn]] void fail(MYSQL_STMT* st) {
        throw Failure(std::string("stock: ") + mysql_stmt_error(st));
    }

    MYSQL* mysql_ = nullptr;
    std::unordered_map<const char*, MYSQL_STMT*> statements_;
    std::uint64_t max_packet_ = 0;
    std::uint64_t executed_ = 0;
    std::uint64_t insert_id_ = 0;
};

// -- production: ODBC, one prepared statement per text, each run one request ------------------

class Production {
public:
    Production(const std::string& host, const std::string& port, const std::string& user,
               const std::string& password) {
        SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env_);
        SQLSetEnvAttr(env_, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
        SQLAllocHandle(SQL_HANDLE_DBC, env_, &dbc_);
        const auto timeout = reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(15));
        SQLSetConnectAttr(dbc_, SQL_ATTR_LOGIN_TIMEOUT, timeout, 0);
        SQLSetConnectAttr(dbc_, SQL_ATTR_CONNECTION_TIMEOUT, timeout, 0);
        // The program's connection string, keyword for keyword.
        std::string cs = "DRIVER={FreeTDS};SERVER={" + host + "};PORT=" + port + ";UID={" + user +
                         "};PWD={" + password +
                         "};DATABASE={PRODUCCIONNORVELO};WSID={BENCH}"
                         ";APP={actualiza_hcs};TDS_Version=7.4;ClientCharset=UTF-8"
                         ";PacketSize=4096;Encryption=off";
        const SQLRETURN rc = SQLDriverConnect(dbc_, nullptr, reinterpret_cast<SQLCHAR*>(cs.data()),
                                              SQL_NTS, nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
        std::fill(cs.begin(), cs.end(), '\0');
        if (!SQL_SUCCEEDED(rc))
            fail(SQL_HANDLE_DBC, dbc_, "production connect");
    }
    ~Production() {
        // Disconnecting frees the statements with the connection; freeing each one first
        // would cost an unprepare request apiece.
        SQLDisconnect(dbc_);
        SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
        SQLFreeHandle(SQL_HANDLE_ENV, env_);
    }
    Production(const Production&) = delete;
    Production& operator=(const Production&) = delete;

    // The one bound value of a production statement, as the program binds it: none, a
    // number (bigint), or a text as varchar.
    struct Bound {
        enum Kind { None, Number, Varchar } kind;
        std::int64_t number = 0;
        std::string text;
    };
    static Bound none() { return {Bound::None, 0, {}}; }
    static Bound number(std::int64_t n) { return {Bound::Number, n, {}}; }
    static Bound varchar(std::string t) { return {Bound::Varchar, 0, std::move(t)}; }

    // Runs `sql` with `param` and reads its first column of every row as text (NULL as ""), the
    // whole result, as the program does; the next columns, up to four in all, follow the first
    // after a tab each. The parameter is bound once per statement and bound
    // again only when its type changes, as the program does (FreeTDS then prepares anew).
    std::vector<std::string> run(const char* sql, const Bound& param) {
        Prepared& p = statement(sql);
        bind(p, param);
        SQLRETURN rc = SQLExecute(p.stmt);
        if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA)
            fail(SQL_HANDLE_STMT, p.stmt, "production");
        ++executed_;
        std::vector<std::string> rows;
        SQLSMALLINT ncols = 0;
        SQLNumResultCols(p.stmt, &ncols);
        if (ncols > 0) {
            constexpr SQLSMALLINT kColumns = 4;
            const SQLSMALLINT read = std::min<SQLSMALLINT>(ncols, kColumns);
            char buf[kColumns][512];
            SQLLEN ind[kColumns] = {};
            for (SQLUSMALLINT c = 0; c < read; ++c)
                SQLBindCol(p.stmt, SQLUSMALLINT(c + 1), SQL_C_CHAR, buf[c], sizeof buf[c], &ind[c]);
            const auto text = [&](int c) {
                return ind[c] == SQL_NULL_DATA
                           ? std::string()
                           : std::string(buf[c], std::min<std::size_t>(std::size_t(ind[c]),
                                                                       sizeof buf[c] - 1));
            };
            while ((rc = SQLFetch(p.stmt)) != SQL_NO_DATA) {
                if (!SQL_SUCCEEDED(rc))
                    fail(SQL_HANDLE_STMT, p.stmt, "production fetch");
                std::string row = text(0);
                for (int c = 1; c < read; ++c)
                    row += '\t' + text(c);
                rows.push_back(std::move(row));
            }
        }
        while (SQLMoreResults(p.stmt) == SQL_SUCCESS) {
        }
        SQLFreeStmt(p.stmt, SQL_CLOSE);
        return rows;
    }

    std::uint64_t executed() const { return executed_; }

private:
    static constexpr std::size_t kText = 64; // the program's bound room for a record number

    struct Prepared {
        SQLHSTMT stmt = SQL_NULL_HSTMT;
        Bound::Kind kind = Bound::None;
        bool bound = false;
        SQLBIGINT param = 0;
        char text[kText + 1] = {};
        SQLLEN param_len = 0;
    };

    void bind(Prepared& p, const Bound& param) {
        if (!p.bound || p.kind != param.kind) {
            SQLFreeStmt(p.stmt, SQL_RESET_PARAMS);
            SQLRETURN rc = SQL_SUCCESS;
            if (param.kind == Bound::Number)
                rc = SQLBindParameter(p.stmt, 1, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 0, 0,
                                      &p.param, 0, &p.param_len);
            else if (param.kind == Bound::Varchar)
                rc = SQLBindParameter(p.stmt, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, kText, 0,
                                      p.text, sizeof p.text, &p.param_len);
            if (!SQL_SUCCEEDED(rc))
                fail(SQL_HANDLE_STMT, p.stmt, "production bind");
            p.kind = param.kind;
            p.bound = true;
        }
        if (param.kind == Bound::Number) {
            p.param = param.number;
            p.param_len = 0;
        } else if (param.kind == Bound::Varchar) {
            const std::size_t n = std::min(param.text.size(), kText);
            std::memcpy(p.text, param.text.data(), n);
            p.text[n] = '\0';
            p.param_len = SQLLEN(n);
        }
    }

    Prepared& statement(const char* sql) {
        if (auto it = prepared_.find(sql); it != prepared_.end())
            return it->second;
        Prepared& p = prepared_[sql];
        SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &p.stmt);
        SQLSetStmtAttr(p.stmt, SQL_ATTR_QUERY_TIMEOUT,
                       reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(60)), 0);
        if (!SQL_SUCCEEDED(
                SQLPrepare(p.stmt, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql)), SQL_NTS)))
            fail(SQL_HANDLE_STMT, p.stmt, "production prepare");
        return p;
    }

    [[noreturn]] static void fail(SQLSMALLINT type, SQLHANDLE h, const char* what) {
        SQLCHAR state[6] = {}, text[1024] = {};
        SQLINTEGER native = 0;
        SQLSMALLINT len = 0;
        SQLGetDiagRec(type, h, 1, state, &native, text, sizeof text, &len);
        throw Failure(std::string(what) + ": " + reinterpret_cast<char*>(text));
    }

    SQLHENV env_ = SQL_NULL_HENV;
    SQLHDBC dbc_ = SQL_NULL_HDBC;
    std::unordered_map<const char*, Prepared> prepared_;
    std::uint64_t executed_ = 0;
};

// -- the run ------------------------------------------------------------------------------------

// Where a record number goes as text: the survey the program makes once per run, or none
// (--as-written: every statement as the cascade writes it, the record number as a number).
struct Binding {
    struct Known {
        bool surveyed = false;
        std::unordered_set<std::int64_t> numbers;
        bool allows(const std::string& nhc) const {
            return surveyed && record_number::is_plain(nhc) &&
                   numbers.count(*record_number::as_number(nhc)) == 0;
        }
    };
    Known act, pasv, production;
    std::vector<std::string> batch; // the batch's plain record numbers as the survey binds them
    // loteado's clustered key (column, descending) in key order, read with its survey; not
    // read when that request failed (the box-number lookup then reads it alone).
    bool key_read = false;
    std::vector<std::pair<std::string, bool>> key;
    Known& of(cascade::Table t) { return t == cascade::Table::Act ? act : pasv; }

    static bool read(const std::vector<std::string>& values, Known& k) {
        for (const std::string& v : values) {
            const std::optional<std::int64_t> n = record_number::whole(v);
            if (!n)
                return false;
            k.numbers.insert(*n);
        }
        return true;
    }
};

// The batch's plain record numbers as the survey binds them: JSON arrays that fit the packet.
std::vector<std::string> batch_json(const std::vector<std::string>& nhcs, std::uint64_t packet) {
    std::vector<std::int64_t> plain;
    for (const std::string& nhc : nhcs)
        if (record_number::is_plain(nhc))
            plain.push_back(*record_number::whole(nhc));
    return survey_chunks::make(plain, survey_chunks::bytes_for(packet));
}

std::vector<std::string> split_tabs(const std::string& row) {
    std::vector<std::string> out;
    std::size_t from = 0;
    for (std::size_t tab; (tab = row.find('\t', from)) != std::string::npos; from = tab + 1)
        out.push_back(row.substr(from, tab - from));
    out.push_back(row.substr(from));
    return out;
}

Binding survey(Stock& stock, Production& production, const std::vector<std::string>& batch) {
    Binding b;
    b.batch = batch;
    for (const cascade::Table t : {cascade::Table::Act, cascade::Table::Pasv}) {
        Binding::Known& k = b.of(t);
        k.surveyed = true;
        try {
            for (const std::string& chunk : batch) {
                std::vector<std::string> values;
                stock.run(cascade::table_sql(t).survey_sql, {txt(chunk)}, nullptr, &values);
                k.surveyed = k.surveyed && Binding::read(values, k);
            }
        } catch (const Failure&) {
            k.surveyed = false; // not surveyed: every record number as a number
        }
        if (!k.surveyed)
            k = {};
    }
    // loteado's survey with its clustered key in one request (the key's rows have a column
    // name, the survey's a number); each alone when that fails, as the program does.
    try {
        std::vector<std::string> values;
        for (const std::string& row : production.run(prod::kSurveyWithKeySql, Production::none())) {
            const std::vector<std::string> f = split_tabs(row);
            if (!f[0].empty())
                b.key.emplace_back(f[0], f.size() > 1 && f[1] == "1");
            else
                values.push_back(f.size() > 3 ? f[3] : std::string());
        }
        b.key_read = true;
        b.production.surveyed =
            values.size() < std::size_t(prod::kSurveyLimit) && Binding::read(values, b.production);
        return b;
    } catch (const Failure&) {
        b.key.clear();
    }
    try {
        const std::vector<std::string> values =
            production.run(prod::kSurveySql, Production::none());
        b.production.surveyed =
            values.size() < std::size_t(prod::kSurveyLimit) && Binding::read(values, b.production);
    } catch (const Failure&) {
        // A value the server cannot convert: every record keeps the number compare.
    }
    return b;
}

void write_log(Stock& stock, const std::string& descripcion, const char* kind) {
    const std::string fecha_hora = timestamp_now();
    stock.run(stk::kInsertLogSql, {txt("automata"), txt(descripcion), txt(fecha_hora), txt(kind)});
}

// The lookups whose first row is read, each with its table's primary key as the order, and the
// statements that update a record's rows by the table's key, as the program sends them; the
// catalog is read once per run, as the program does. As written: the lookups as the cascade
// writes them.
class Lookups {
public:
    Lookups(Stock& stock, bool as_written) : as_written_(as_written) {
        if (as_written)
            return;
        for (const cascade::Table t : {cascade::Table::Act, cascade::Table::Pasv}) {
            std::vector<std::string> rows;
            try {
                stock.run(stk::kTableKeySql, {txt(cascade::table_sql(t).name)}, nullptr, &rows);
            } catch (const Failure&) {
                rows.clear();
            }
            std::vector<key_order::UniquePart> parts;
            const int i = t == cascade::Table::Act ? 0 : 1;
            for (const std::string& row : rows) {
                const std::vector<std::string> v = split_tabs(row);
                if (v.size() == 6) {
                    parts.push_back({v[0], v[1], v[2] == "D", v[3] == "YES", v[4]});
                    innodb_[i] = v[5] == stk::kEngineInnoDb;
                }
            }
            const key_order::TableKey key = key_order::table_key(parts);
            order_[i] = key.order;
            key_parts_[i] = key.update_key.size();
            if (key.update_key.size() == 1) {
                std::string where;
                key_order::add(where, "", key.update_key.front(), '`', '`', false);
                stored_by_key_[i] = std::string(stk::kStoredNhcSelect) +
                                    cascade::table_sql(t).qualified + " WHERE " + where + " = ?";
            }
            if (!key.update_key.empty()) {
                key_rows_[i] = key_order::key_rows_sql(
                    key.update_key, cascade::table_sql(t).qualified, stk::kNhcByNumber);
                key_update_[i] =
                    key_order::key_update_sql(key.update_key, cascade::table_sql(t).qualified);
            }
        }
    }
    // `sql` with the order of `table` appended; the text stays for the run (its address names
    // the prepared statement).
    const char* of(cascade::Table table, const char* sql) {
        auto [it, added] = texts_.try_emplace(sql);
        if (added)
            it->second = sql + order_[table == cascade::Table::Act ? 0 : 1];
        return it->second.c_str();
    }
    // Whether `step`'s first row is read by the key order (else by its number-bound lookup), from
    // its plan, read once per run as the program reads it.
    bool first_row_by_key(Stock& stock, const cascade::Step& step, std::int64_t n) {
        if (as_written_ || step.log_text != cascade::LogText::FormerStatus ||
            step.nhc_as == cascade::NhcAs::Text)
            return true;
        int& known = plan_[step.number - 1];
        if (known >= 0)
            return known == 1;
        const int i = step.table == cascade::Table::Act ? 0 : 1;
        known = 0;
        if (!order_[i].empty() && innodb_[i]) {
            std::string& sql = explain_[step.number - 1];
            sql = std::string(stk::kExplainPrefix) + step.lookup_sql;
            std::vector<std::string> rows;
            try {
                stock.run(sql.c_str(), {num(n)}, nullptr, &rows);
            } catch (const Failure&) {
                rows.clear();
            }
            // EXPLAIN's columns: id, select_type, table, partitions, type, ...
            if (rows.size() == 1) {
                const std::vector<std::string> v = split_tabs(rows.front());
                known = v.size() > 4 && v[4] == stk::kPlanFullScan &&
                        v[3].find(',') == std::string::npos;
            }
        }
        return known == 1;
    }
    // The insert into `table` read back by its key; nullptr where it has no single key.
    const char* stored_by_key(cascade::Table table) const {
        const std::string& s = stored_by_key_[table == cascade::Table::Act ? 0 : 1];
        return s.empty() ? nullptr : s.c_str();
    }
    // The statements by the key of `table`; nullptr where it has none.
    const char* key_rows(cascade::Table table) const {
        const std::string& s = key_rows_[table == cascade::Table::Act ? 0 : 1];
        return s.empty() ? nullptr : s.c_str();
    }
    const char* key_update(cascade::Table table) const {
        return key_update_[table == cascade::Table::Act ? 0 : 1].c_str();
    }
    std::size_t key_parts(cascade::Table table) const {
        return key_parts_[table == cascade::Table::Act ? 0 : 1];
    }

private:
    std::string order_[2];
    std::string key_rows_[2];
    std::string key_update_[2];
    std::string stored_by_key_[2];
    std::size_t key_parts_[2] = {0, 0};
    bool innodb_[2] = {false, false};
    bool as_written_;
    int plan_[7] = {-1, -1, -1, -1, -1, -1, -1};
    std::string explain_[7];
    std::unordered_map<const char*, std::string> texts_;
};

// Every row of the record in the step's table gets the new status, as the program does it: by
// the exact text, or else each row the number compare finds by the table's key (the
// number-bound UPDATE where the table has none); as written: one UPDATE by number.
void update_rows(Stock& stock, const Lookups& lookups, cascade::Table table, bool as_text,
                 bool as_written, const std::string& nhc, std::int64_t n, std::int64_t code,
                 const std::string& nuevo_estado) {
    const cascade::TableSql& sql = cascade::table_sql(table);
    if (as_written) {
        stock.run(sql.update_sql, {num(code), txt(nuevo_estado), num(n)});
        return;
    }
    // The run journal's read of the largest ids before the write.
    stock.run(table == cascade::Table::Act ? stk::kBeforeWriteActSql : stk::kBeforeWritePasvSql,
              {txt(nhc), txt(nhc), num(code), txt(nuevo_estado)});
    if (as_text) {
        stock.run(sql.update_exact_sql, {num(code), txt(nuevo_estado), txt(nhc), txt(nhc)});
        return;
    }
    const char* key_rows = lookups.key_rows(table);
    if (key_rows == nullptr) {
        stock.run(sql.update_sql, {num(code), txt(nuevo_estado), num(n)});
        return;
    }
    std::vector<std::string> rows;
    stock.run(key_rows, {num(n)}, nullptr, &rows);
    for (const std::string& row : rows) {
        const std::vector<std::string> key = split_tabs(row);
        if (key.size() != lookups.key_parts(table) || key.size() > 6)
            throw Failure("a key of the wrong shape");
        std::int64_t v[6];
        for (std::size_t i = 0; i < key.size(); ++i) {
            const std::optional<std::int64_t> k = record_number::whole(key[i]);
            if (!k)
                throw Failure("a key that is no whole number");
            v[i] = *k;
        }
        std::vector<Value> values{num(code), txt(nuevo_estado)};
        for (std::size_t i = 0; i < key.size(); ++i)
            values.push_back(num(v[i]));
        stock.run(lookups.key_update(table), values);
    }
}

// The box-number lookup ordered by loteado's clustered key, as the program makes it at its first
// box lookup of a run: from the key read with the survey, or read alone.
std::string box_number_sql(Production& production, const Binding& binding) {
    std::string order;
    if (binding.key_read) {
        for (const auto& [column, descending] : binding.key)
            key_order::add(order, prod::kOrderBy, column, '[', ']', descending);
        return prod::kBoxNumberSql + order;
    }
    try {
        for (const std::string& row : production.run(prod::kClusteredKeySql, Production::none())) {
            const std::size_t tab = row.find('\t');
            key_order::add(order, prod::kOrderBy, row.substr(0, tab), '[', ']',
                           tab != std::string::npos && row.substr(tab + 1) == "1");
        }
    } catch (const Failure&) {
        order.clear();
    }
    return prod::kBoxNumberSql + order;
}

void update_record(Stock& stock, Production& production, Binding& binding, bool as_written,
                   Lookups& lookups, const std::string& box_sql, const std::string& nhc,
                   std::int64_t code, const std::string& nuevo_estado) {
    const std::optional<std::int64_t> parsed = record_number::as_number(nhc);
    if (!parsed)
        throw Failure("record number " + nhc + " is not a whole number");
    const std::int64_t n = *parsed;
    const std::vector<std::string> box =
        production.run(box_sql.c_str(), binding.production.allows(nhc) ? Production::varchar(nhc)
                                                                       : Production::number(n));
    const std::string caja = box.empty() ? std::string("0") : box.front();

    std::string estado;
    for (const cascade::Step& step : cascade::kSteps) {
        const bool as_text = binding.of(step.table).allows(nhc);
        std::uint64_t found = 0;
        if (step.nhc_as == cascade::NhcAs::Text)
            found = stock.run(lookups.of(step.table, step.lookup_sql), {txt(nhc)}, &estado);
        else if (!lookups.first_row_by_key(stock, step, n))
            found = stock.run(step.lookup_sql, {num(n)}, &estado);
        else if (as_text)
            found = stock.run(lookups.of(step.table, step.lookup_exact_sql), {txt(nhc), txt(nhc)},
                              &estado);
        else
            found = stock.run(lookups.of(step.table, step.lookup_sql), {num(n)}, &estado);
        if (found == 0)
            continue;
        update_rows(stock, lookups, step.table, as_text, as_written, nhc, n, code, nuevo_estado);
        const char* middle = cascade::fixed_middle(step.log_text);
        std::string d =
            std::string(cascade::kUpdateStart) + cascade::table_sql(step.table).name +
            cascade::kHc + nhc +
            (middle != nullptr ? std::string(middle)
                               : cascade::kFormerBefore + estado + cascade::kFormerAfter);
        write_log(stock, d + nuevo_estado, "UPD_FROM_NORVELO");
        return;
    }
    const cascade::Table lookup = cascade::kFallbackLookupTable;
    const bool as_text = binding.of(lookup).allows(nhc);
    const bool in_pasv =
        (as_text ? stock.run(lookups.of(lookup, stk::kFallbackLookupExactSql), {txt(nhc), txt(nhc)},
                             &estado)
                 : stock.run(lookups.of(lookup, stk::kFallbackLookupSql), {num(n)}, &estado)) > 0;
    const cascade::Table table = in_pasv ? cascade::Table::Pasv : cascade::Table::Act;
    // The largest ids before the write, and whether the insert's row stands already.
    if (!as_written)
        stock.run(table == cascade::Table::Act ? stk::kBeforeWriteActSql : stk::kBeforeWritePasvSql,
                  {txt(nhc), txt(nhc), num(code), txt(nuevo_estado)});
    const std::string fecha_hora = timestamp_now();
    stock.run(cascade::table_sql(table).insert_sql,
              {txt(nhc), txt(caja), txt(fecha_hora), num(code), txt(nuevo_estado)});
    // The insert read back as stored, and a stored text not in plain form surveyed in both
    // tables, as the program does (TextBinding::inserted).
    const cascade::Table other =
        table == cascade::Table::Act ? cascade::Table::Pasv : cascade::Table::Act;
    if (!as_written && (binding.of(table).surveyed || binding.of(other).surveyed)) {
        const std::uint64_t id = stock.insert_id();
        const char* stored_sql = lookups.stored_by_key(table);
        std::string stored;
        if (id == 0 || stored_sql == nullptr ||
            stock.run(stored_sql, {num(std::int64_t(id))}, &stored) != 1) {
            binding.act = {};
            binding.pasv = {};
        } else if (!record_number::is_plain(stored)) {
            for (const cascade::Table each : {table, other}) {
                if (!binding.of(each).surveyed)
                    continue;
                for (const std::string& chunk : binding.batch) {
                    std::vector<std::string> values;
                    stock.run(cascade::table_sql(each).survey_text_sql, {txt(stored), txt(chunk)},
                              nullptr, &values);
                    if (!Binding::read(values, binding.of(each))) {
                        binding.of(each) = {};
                        break;
                    }
                }
            }
        }
    }
    write_log(stock,
              std::string(cascade::kInsertStart) + cascade::table_sql(table).name + cascade::kHc +
                  nhc + cascade::kInsertStatus + nuevo_estado,
              "INS_FROM_NORVELO");
}

// The second client's statement: one unrelated record's rows, found by text through the index.
constexpr const char* kProbeSql = "UPDATE Norvelo.stock_hcs_act SET estado = estado WHERE nhc = ?";

bool input_closed() {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    char c;
    return ::poll(&p, 1, 0) > 0 && ::read(STDIN_FILENO, &c, 1) <= 0;
}

int probe(const std::string& nhc, double every_ms) {
    Stock stock(env("HCS_STOCK_HOST"), unsigned(std::stoul(env("HCS_STOCK_PORT"))),
                env("HCS_STOCK_USER"), env("HCS_STOCK_PASSWORD"));
    using clock = std::chrono::steady_clock;
    std::vector<double> waits;
    while (!input_closed()) {
        const auto t0 = clock::now();
        stock.run(kProbeSql, {txt(nhc)});
        waits.push_back(std::chrono::duration<double, std::milli>(clock::now() - t0).count());
        std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(every_ms));
    }
    std::sort(waits.begin(), waits.end());
    const double p99 = waits.empty() ? 0 : waits[std::size_t(0.99 * double(waits.size() - 1))];
    std::printf("probe updates=%zu max_ms=%.3f p99_ms=%.3f\n", waits.size(),
                waits.empty() ? 0.0 : waits.back(), p99);
    return 0;
}

int run(const std::string& lote, const std::string& tarea, bool as_written) {
    const std::string stock_host = env("HCS_STOCK_HOST");
    const std::string stock_user = env("HCS_STOCK_USER");
    const std::string stock_password = env("HCS_STOCK_PASSWORD");
    // The program's order: the stock database, the production database, the mirror.
    Stock stock(stock_host, unsigned(std::stoul(env("HCS_STOCK_PORT"))), stock_user,
                stock_password);
    Production production(env("HCS_PROD_HOST"), env("HCS_PROD_PORT"), env("HCS_PROD_USER"),
                          env("HCS_PROD_PASSWORD"));
    Stock mirror(stock_host, unsigned(std::stoul(env("HCS_MIRROR_PORT"))), env("HCS_MIRROR_USER"),
                 env("HCS_MIRROR_PASSWORD"));

    const std::optional<std::int64_t> batch = record_number::whole(lote);
    if (!batch)
        throw Failure("batch number " + lote + " is not a whole number");
    std::uint64_t records = 0;
    if (production.run(prod::kDailyBatchSql, Production::number(*batch)).empty()) {
        const cascade::Stage* stage = nullptr;
        for (const cascade::Stage& s : cascade::kStages)
            if (tarea == s.code)
                stage = &s;
        if (stage == nullptr)
            throw Failure("unknown stage " + tarea);
        std::string nuevo_estado = stage->text_prefix + lote;
        if (tarea == cascade::kStageExport) {
            const std::vector<std::string> v =
                production.run(prod::kVolumeNameSql, Production::number(*batch));
            if (!v.empty())
                nuevo_estado = cascade::kExportVolumePrefix + v.front();
        }
        // The run lock, taken before the record list and released after the last record.
        std::string taken;
        stock.run(stk::kTryRunLockSql, {}, &taken);
        if (taken != "1")
            throw Failure("the run lock is held by another session");
        const std::vector<std::string> nhcs =
            production.run(prod::kRecordListSql, Production::number(*batch));
        Binding binding;
        if (!nhcs.empty() && !as_written)
            binding = survey(stock, production, batch_json(nhcs, stock.max_packet()));
        const std::int64_t code = *record_number::whole(stage->nuevo_id_activo);
        // As written: the box-number lookup as the cascade writes it, with no order.
        const std::string box_sql = nhcs.empty() || as_written
                                        ? std::string(prod::kBoxNumberSql)
                                        : box_number_sql(production, binding);
        std::optional<Lookups> lookups;
        if (!nhcs.empty())
            lookups.emplace(stock, as_written);
        for (const std::string& nhc : nhcs)
            update_record(stock, production, binding, as_written, *lookups, box_sql, nhc, code,
                          nuevo_estado);
        stock.run(stk::kReleaseRunLockSql, {});
        records = nhcs.size();
    }
    std::printf("records=%llu stock_statements=%llu production_statements=%llu\n",
                static_cast<unsigned long long>(records),
                static_cast<unsigned long long>(stock.executed()),
                static_cast<unsigned long long>(production.executed()));
    return 0;
}

} // namespace

// The survey the program made before it read each non-plain row's candidate numbers once: the
// non-plain rows joined to every record number of the batch (JSON_TABLE) by `=`, a pair at a
// time, so that its cost grew with rows times records. Kept here only to measure the two side
// by side (bench/survey.sh).
constexpr const char* kPairwiseSurveySql =
    "SELECT DISTINCT j.n AS n FROM Norvelo.stock_hcs_act AS s STRAIGHT_JOIN JSON_TABLE(?, '$[*]' "
    "COLUMNS (n BIGINT PATH '$')) AS j ON s.nhc = j.n WHERE (nhc REGEXP '[^0-9]' OR nhc LIKE '0%' "
    "OR CHAR_LENGTH(nhc) = 0 OR CHAR_LENGTH(nhc) > 15)";

// --survey RECORDS [--pairwise]: the stock survey alone, as the program makes it (both tables,
// in chunks of the server's packet) for the record numbers 1 to RECORDS, or the former pairwise
// statement on stock_hcs_act; prints the seconds it took, the statements sent and the record
// numbers found.
int survey_only(std::int64_t records, bool pairwise) {
    Stock stock(env("HCS_STOCK_HOST"), unsigned(std::stoul(env("HCS_STOCK_PORT"))),
                env("HCS_STOCK_USER"), env("HCS_STOCK_PASSWORD"));
    std::vector<std::string> nhcs;
    for (std::int64_t n = 1; n <= records; ++n)
        nhcs.push_back(std::to_string(n));
    const std::vector<std::string> batch = batch_json(nhcs, stock.max_packet());
    const auto start = std::chrono::steady_clock::now();
    std::size_t found = 0;
    const std::uint64_t before = stock.executed();
    if (pairwise) {
        std::vector<std::string> values;
        for (const std::string& chunk : batch)
            stock.run(kPairwiseSurveySql, {txt(chunk)}, nullptr, &values);
        found = values.size();
    } else {
        for (const cascade::Table t : {cascade::Table::Act, cascade::Table::Pasv}) {
            std::vector<std::string> values;
            for (const std::string& chunk : batch)
                stock.run(cascade::table_sql(t).survey_sql, {txt(chunk)}, nullptr, &values);
            found += values.size();
        }
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("{\"seconds\": %.3f, \"statements\": %llu, \"found\": %zu}\n", seconds,
                static_cast<unsigned long long>(stock.executed() - before), found);
    return 0;
}

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr,
                     "usage: %s [--as-written] BATCH STAGE | --probe NHC [MS] | --survey RECORDS "
                     "[--pairwise]\n",
                     argv[0]);
        return 2;
    }
    try {
        if (std::string_view(argv[1]) == "--probe") {
            return probe(argv[2], argc > 3 ? std::stod(argv[3]) : 2.0);
        }
        if (std::string_view(argv[1]) == "--survey")
            return survey_only(std::stoll(argv[2]),
                               argc > 3 && std::string_view(argv[3]) == "--pairwise");
        if (std::string_view(argv[1]) == "--as-written") {
            if (argc < 4)
                throw Failure("usage: --as-written BATCH STAGE");
            return run(argv[2], argv[3], true);
        }
        return run(argv[1], argv[2], false);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "hcs_floor_client: %s\n", e.what());
        return 1;
    }
}
