// The floor for the program's automatic run: the same statements, with the same texts and the
// same bound types, in the same order, for the same records, through the same client libraries
// (MariaDB Connector/C and ODBC with FreeTDS) used as cheaply as they can be, and reading the
// same values. No Qt, no window, no error boxes. Whatever time the program takes beyond this
// client's is the program's own.
//
//   hcs_floor_client BATCH STAGE
//
// Connection settings come from the environment that tests/servers/servers.sh exports:
// HCS_STOCK_HOST, HCS_STOCK_PORT, HCS_STOCK_USER, HCS_STOCK_PASSWORD, HCS_MIRROR_PORT,
// HCS_PROD_HOST, HCS_PROD_PORT, HCS_PROD_USER, HCS_PROD_PASSWORD (passwords never go on a
// command line). Prints one line of counts to stdout; exits 1 on any failure, with the
// client library's message on stderr, since a benchmark run that meets an error measures
// nothing.

#include "db/production_sql.h"
#include "db/stock_sql.h"

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mysql.h>
#include <optional>
#include <sql.h>
#include <sqlext.h>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace {

namespace prod = hcs::db::production;
namespace stk = hcs::db::stock;

struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string env(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0')
        throw Failure(std::string("environment variable ") + name + " is not set");
    return v;
}

std::optional<std::int64_t> whole_number(std::string_view s) {
    std::int64_t v = 0;
    if (s.empty() || s.front() == '+')
        return std::nullopt;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size())
        return std::nullopt;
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
    }
    ~Stock() {
        for (auto& [text, st] : statements_)
            mysql_stmt_close(st);
        mysql_close(mysql_);
    }
    Stock(const Stock&) = delete;
    Stock& operator=(const Stock&) = delete;

    // Runs `sql` with `values`. For a statement with a result, returns the number of rows and
    // puts the first row's only column (`estado`) into `first`.
    std::uint64_t run(const char* sql, std::initializer_list<Value> values,
                      std::string* first = nullptr) {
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
        if (mysql_stmt_field_count(st) == 0)
            return mysql_stmt_affected_rows(st);

        char buf[1024];
        unsigned long len = 0;
        my_bool is_null = 0;
        MYSQL_BIND out;
        std::memset(&out, 0, sizeof out);
        out.buffer_type = MYSQL_TYPE_STRING;
        out.buffer = buf;
        out.buffer_length = sizeof buf;
        out.length = &len;
        out.is_null = &is_null;
        if (mysql_stmt_bind_result(st, &out) != 0 || mysql_stmt_store_result(st) != 0)
            fail(st);
        const std::uint64_t rows = mysql_stmt_num_rows(st);
        if (rows > 0 && first != nullptr) {
            const int rc = mysql_stmt_fetch(st);
            if (rc != 0 && rc != MYSQL_DATA_TRUNCATED)
                fail(st);
            first->assign(is_null ? ""
                                  : std::string_view(buf, std::min<std::size_t>(len, sizeof buf)));
        }
        mysql_stmt_free_result(st);
        return rows;
    }

    std::uint64_t executed() const { return executed_; }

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
    std::uint64_t executed_ = 0;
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

    // Runs `sql` with one number bound and reads its first column of every row as text
    // (NULL as ""), the whole result, as the program does.
    std::vector<std::string> run(const char* sql, std::int64_t param) {
        Prepared& p = statement(sql);
        p.param = param;
        SQLRETURN rc = SQLExecute(p.stmt);
        if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA)
            fail(SQL_HANDLE_STMT, p.stmt, "production");
        ++executed_;
        std::vector<std::string> rows;
        SQLSMALLINT ncols = 0;
        SQLNumResultCols(p.stmt, &ncols);
        if (ncols > 0) {
            char buf[512];
            SQLLEN ind = 0;
            SQLBindCol(p.stmt, 1, SQL_C_CHAR, buf, sizeof buf, &ind);
            while ((rc = SQLFetch(p.stmt)) != SQL_NO_DATA) {
                if (!SQL_SUCCEEDED(rc))
                    fail(SQL_HANDLE_STMT, p.stmt, "production fetch");
                rows.emplace_back(ind == SQL_NULL_DATA
                                      ? std::string()
                                      : std::string(buf, std::min<std::size_t>(std::size_t(ind),
                                                                               sizeof buf - 1)));
            }
        }
        while (SQLMoreResults(p.stmt) == SQL_SUCCESS) {
        }
        SQLFreeStmt(p.stmt, SQL_CLOSE);
        return rows;
    }

    std::uint64_t executed() const { return executed_; }

private:
    struct Prepared {
        SQLHSTMT stmt = SQL_NULL_HSTMT;
        SQLBIGINT param = 0;
        SQLLEN param_len = 0;
    };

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
        // Bound once: each execute reads the value from where it was bound.
        if (!SQL_SUCCEEDED(SQLBindParameter(p.stmt, 1, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT,
                                            0, 0, &p.param, 0, &p.param_len)))
            fail(SQL_HANDLE_STMT, p.stmt, "production bind");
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

enum class LogText { Prestado, Hospital, Former };

struct Step {
    const char* lookup_sql;
    const char* update_sql;
    const char* table;
    bool nhc_as_text;
    LogText log_text;
};

constexpr Step kSteps[] = {
    {stk::kLookupActPrestadoSql, stk::kUpdateActSql, stk::kTableAct, true, LogText::Prestado},
    {stk::kLookupPasvPrestadoSql, stk::kUpdatePasvSql, stk::kTablePasv, true, LogText::Prestado},
    {stk::kLookupActHospitalSql, stk::kUpdateActSql, stk::kTableAct, false, LogText::Hospital},
    {stk::kLookupActArchivoSql, stk::kUpdateActSql, stk::kTableAct, false, LogText::Former},
    {stk::kLookupPasvHospitalSql, stk::kUpdatePasvSql, stk::kTablePasv, false, LogText::Hospital},
    {stk::kLookupActOtherSql, stk::kUpdateActSql, stk::kTableAct, false, LogText::Former},
    {stk::kLookupPasvOtherSql, stk::kUpdatePasvSql, stk::kTablePasv, false, LogText::Former},
};

struct StageRow {
    const char* code;
    std::int64_t nuevo_id_activo;
    const char* text_prefix;
};
constexpr StageRow kStages[] = {
    {"DIGI", 12, "DIGIT. L="}, {"VERIF", 11, "VERIF. L="}, {"INDIZ", 9, "INDIZ. L="},
    {"CORR", 10, "CORR. L="},  {"EXPOR", 4, "EXP. L="},    {"PREP", 3, "PREP. L="},
};

void write_log(Stock& stock, const std::string& descripcion, const char* kind) {
    const std::string fecha_hora = timestamp_now();
    stock.run(stk::kInsertLogSql, {txt("automata"), txt(descripcion), txt(fecha_hora), txt(kind)});
}

void update_record(Stock& stock, Production& production, const std::string& nhc, std::int64_t code,
                   const std::string& nuevo_estado) {
    const std::optional<std::int64_t> n = whole_number(nhc);
    if (!n)
        throw Failure("record number " + nhc + " is not a whole number");
    const std::vector<std::string> box = production.run(prod::kBoxNumberSql, *n);
    const std::string caja = box.empty() ? std::string("0") : box.front();

    std::string estado;
    for (const Step& step : kSteps) {
        const std::uint64_t found =
            stock.run(step.lookup_sql, {step.nhc_as_text ? txt(nhc) : num(*n)}, &estado);
        if (found == 0)
            continue;
        stock.run(step.update_sql, {num(code), txt(nuevo_estado), num(*n)});
        std::string d = std::string("Actualizo ") + step.table + " HC " + nhc;
        switch (step.log_text) {
        case LogText::Prestado:
            d += " de prestado Vintra a ";
            break;
        case LogText::Hospital:
            d += " de archivo hospital a ";
            break;
        case LogText::Former:
            d += " de " + estado + " a ";
            break;
        }
        write_log(stock, d + nuevo_estado, "UPD_FROM_NORVELO");
        return;
    }
    const bool in_pasv = stock.run(stk::kFallbackLookupSql, {num(*n)}, &estado) > 0;
    const char* table = in_pasv ? stk::kTablePasv : stk::kTableAct;
    const std::string fecha_hora = timestamp_now();
    stock.run(in_pasv ? stk::kInsertPasvSql : stk::kInsertActSql,
              {txt(nhc), txt(caja), txt(fecha_hora), num(code), txt(nuevo_estado)});
    write_log(stock, std::string("Inserto en ") + table + " HC " + nhc + " estado: " + nuevo_estado,
              "INS_FROM_NORVELO");
}

int run(const std::string& lote, const std::string& tarea) {
    const std::string stock_host = env("HCS_STOCK_HOST");
    const std::string stock_user = env("HCS_STOCK_USER");
    const std::string stock_password = env("HCS_STOCK_PASSWORD");
    // The program's order: the stock database, the production database, the mirror.
    Stock stock(stock_host, unsigned(std::stoul(env("HCS_STOCK_PORT"))), stock_user,
                stock_password);
    Production production(env("HCS_PROD_HOST"), env("HCS_PROD_PORT"), env("HCS_PROD_USER"),
                          env("HCS_PROD_PASSWORD"));
    Stock mirror(stock_host, unsigned(std::stoul(env("HCS_MIRROR_PORT"))), stock_user,
                 stock_password);

    const std::optional<std::int64_t> batch = whole_number(lote);
    if (!batch)
        throw Failure("batch number " + lote + " is not a whole number");
    std::uint64_t records = 0;
    if (production.run(prod::kDailyBatchSql, *batch).empty()) {
        const StageRow* stage = nullptr;
        for (const StageRow& s : kStages)
            if (tarea == s.code)
                stage = &s;
        if (stage == nullptr)
            throw Failure("unknown stage " + tarea);
        std::string nuevo_estado = stage->text_prefix + lote;
        if (tarea == "EXPOR") {
            const std::vector<std::string> v = production.run(prod::kVolumeNameSql, *batch);
            if (!v.empty())
                nuevo_estado = "EXP. " + v.front();
        }
        const std::vector<std::string> nhcs = production.run(prod::kRecordListSql, *batch);
        for (const std::string& nhc : nhcs)
            update_record(stock, production, nhc, stage->nuevo_id_activo, nuevo_estado);
        records = nhcs.size();
    }
    std::printf("records=%llu stock_statements=%llu production_statements=%llu\n",
                static_cast<unsigned long long>(records),
                static_cast<unsigned long long>(stock.executed()),
                static_cast<unsigned long long>(production.executed()));
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s BATCH STAGE\n", argv[0]);
        return 2;
    }
    try {
        return run(argv[1], argv[2]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "hcs_floor_client: %s\n", e.what());
        return 1;
    }
}
