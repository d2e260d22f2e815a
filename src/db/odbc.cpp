#include "odbc.h"

#include "db_error.h"

#include <algorithm>

namespace hcs::db::odbc {

namespace {

QString from_wide(const SQLWCHAR* s, qsizetype chars) {
    return QString::fromUtf16(reinterpret_cast<const char16_t*>(s), chars);
}

} // namespace

const SQLWCHAR* wide(const QString& s) {
    return reinterpret_cast<const SQLWCHAR*>(s.utf16());
}

Diagnostics diagnostics(SQLSMALLINT type, SQLHANDLE handle) {
    Diagnostics d;
    QStringList parts;
    for (SQLSMALLINT i = 1;; ++i) {
        SQLWCHAR state[6] = {};
        SQLINTEGER native = 0;
        SQLWCHAR text[1024];
        SQLSMALLINT len = 0;
        const SQLRETURN rc = SQLGetDiagRecW(type, handle, i, state, &native, text,
                                            SQLSMALLINT(std::size(text)), &len);
        if (!SQL_SUCCEEDED(rc))
            break;
        const QString sqlstate = from_wide(state, 5);
        // 08xxx: the connection is gone; HYT00/HYT01: the server did not answer in time,
        // after which the driver's connection state is not to be trusted.
        if (sqlstate.startsWith(u"08") || sqlstate == u"HYT00" || sqlstate == u"HYT01")
            d.link_lost = true;
        // The server's errors are numbered below 50000 by SQL Server; FreeTDS numbers its own
        // client-side faults (cannot connect, TLS failed, time-out) from 20000 to 20999.
        if (native > 0 && !(native >= 20000 && native < 21000))
            d.server_spoke = true;
        parts << from_wide(text, std::min<qsizetype>(len, qsizetype(std::size(text)) - 1));
    }
    d.message = parts.join(u'\n');
    if (d.message.isEmpty())
        d.message = QStringLiteral("Unknown ODBC error");
    return d;
}

Link::~Link() {
    drop();
    if (env != SQL_NULL_HENV)
        SQLFreeHandle(SQL_HANDLE_ENV, env);
}

void Link::drop() noexcept {
    for (auto& [text, prepared] : statements)
        SQLFreeHandle(SQL_HANDLE_STMT, prepared.stmt);
    statements.clear();
    if (dbc != SQL_NULL_HDBC) {
        if (open)
            SQLDisconnect(dbc);
        SQLFreeHandle(SQL_HANDLE_DBC, dbc);
        dbc = SQL_NULL_HDBC;
    }
    open = false;
}

void Link::fail(SQLSMALLINT type, SQLHANDLE handle) {
    const Diagnostics d = diagnostics(type, handle);
    QString message = d.message;
    if (type == SQL_HANDLE_STMT)
        SQLFreeStmt(handle, SQL_CLOSE);
    if (d.link_lost)
        drop(); // the next statement or connect() opens a new connection
    throw DbError(message);
}

namespace {

// The characters a text parameter is bound with at least, so that later values of its kind fit
// the same binding (any new binding makes FreeTDS prepare the statement again). A varchar value
// is a record number (param.h), a few digits: a statement that binds a chunk's 2,000 of them
// holds 2,000 small buffers, not 2,000 of 4,000 characters (16 MB). A longer value binds anew.
constexpr std::size_t kVarcharRoom = 64;
constexpr std::size_t kTextRoom = 4000;

bool fits(const Prepared& p, const std::vector<Param>& params) {
    if (!p.bound || p.buffers.size() != params.size())
        return false;
    for (std::size_t i = 0; i < params.size(); ++i) {
        if (p.buffers[i].number != params[i].is_number() ||
            p.buffers[i].varchar != params[i].is_varchar())
            return false;
        if (!params[i].is_number() &&
            std::size_t(params[i].as_text().size()) + 1 > p.buffers[i].text.size())
            return false;
    }
    return true;
}

void bind_params(Link& d, Prepared& p, const std::vector<Param>& params) {
    if (!fits(p, params)) {
        p.bound = false;
        p.buffers.assign(params.size(), Slot{});
        SQLFreeStmt(p.stmt, SQL_RESET_PARAMS);
        for (std::size_t i = 0; i < params.size(); ++i) {
            Slot& slot = p.buffers[i];
            const auto n = static_cast<SQLUSMALLINT>(i + 1);
            SQLRETURN rc;
            slot.number = params[i].is_number();
            slot.varchar = params[i].is_varchar();
            if (slot.number) {
                rc = SQLBindParameter(p.stmt, n, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 0, 0,
                                      &slot.value, 0, &slot.length);
            } else {
                const auto chars = std::max<std::size_t>(std::size_t(params[i].as_text().size()),
                                                         slot.varchar ? kVarcharRoom : kTextRoom);
                slot.text.assign(chars + 1, 0);
                // The driver converts the wide text to the server's code page for varchar.
                rc = SQLBindParameter(p.stmt, n, SQL_PARAM_INPUT, SQL_C_WCHAR,
                                      slot.varchar ? SQL_VARCHAR : SQL_WVARCHAR, chars, 0,
                                      slot.text.data(), SQLLEN(slot.text.size() * sizeof(SQLWCHAR)),
                                      &slot.length);
            }
            if (!SQL_SUCCEEDED(rc))
                d.fail(SQL_HANDLE_STMT, p.stmt);
        }
        p.bound = true;
    }
    for (std::size_t i = 0; i < params.size(); ++i) {
        Slot& slot = p.buffers[i];
        if (slot.number) {
            slot.value = params[i].as_number();
            slot.length = 0;
        } else {
            const QString& t = params[i].as_text();
            std::copy_n(reinterpret_cast<const SQLWCHAR*>(t.utf16()), t.size(), slot.text.begin());
            slot.text[std::size_t(t.size())] = 0;
            slot.length = SQLLEN(std::size_t(t.size()) * sizeof(SQLWCHAR));
        }
    }
}

// The prepared statement of `sql` on the connection, prepared now on its first run. The
// statement text is the key: the same text always finds the same handle and its bound
// buffers.
Prepared& prepared(Link& d, const std::string& sql, int query_timeout, const QString& where) {
    if (auto it = d.statements.find(sql); it != d.statements.end())
        return it->second;
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, d.dbc, &stmt)))
        d.fail(SQL_HANDLE_DBC, d.dbc);
    const auto timeout = reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(query_timeout));
    SQLSetStmtAttr(stmt, SQL_ATTR_QUERY_TIMEOUT, timeout, 0);
    const QString text = QString::fromUtf8(sql.data(), qsizetype(sql.size()));
    if (!SQL_SUCCEEDED(SQLPrepareW(stmt, const_cast<SQLWCHAR*>(wide(text)), SQL_NTS))) {
        const Diagnostics diag = diagnostics(SQL_HANDLE_STMT, stmt);
        SQLFreeHandle(SQL_HANDLE_STMT, stmt);
        // The driver's texts name the login, never the password.
        throw DbError(QStringLiteral("%1: %2").arg(where, diag.message));
    }
    Prepared& p = d.statements[sql];
    p.stmt = stmt;
    return p;
}

// Sends the statement with the values in its bound buffers: one request to the server.
void execute(Link& d, SQLHSTMT stmt) {
    const SQLRETURN rc = SQLExecute(stmt);
    if (rc != SQL_NO_DATA && !SQL_SUCCEEDED(rc))
        d.fail(SQL_HANDLE_STMT, stmt);
}

// The names of the result's columns; empty for a statement that returns no rows.
QStringList describe(SQLHSTMT stmt) {
    QStringList columns;
    SQLSMALLINT ncols = 0;
    SQLNumResultCols(stmt, &ncols);
    for (SQLSMALLINT c = 1; c <= ncols; ++c) {
        SQLWCHAR name[256];
        SQLSMALLINT len = 0;
        SQLSMALLINT type = 0;
        SQLULEN size = 0;
        SQLSMALLINT digits = 0;
        SQLSMALLINT nullable = 0;
        SQLDescribeColW(stmt, SQLUSMALLINT(c), name, SQLSMALLINT(std::size(name)), &len, &type,
                        &size, &digits, &nullable);
        columns << from_wide(name, std::min<qsizetype>(len, qsizetype(std::size(name)) - 1));
    }
    return columns;
}

// Column `c` of the current row as text, read in pieces of any length; NULL reads as "".
QString column_text(Link& d, SQLHSTMT stmt, SQLUSMALLINT c) {
    QString value;
    SQLWCHAR buf[256];
    for (;;) {
        SQLLEN ind = 0;
        const SQLRETURN rc = SQLGetData(stmt, c, SQL_C_WCHAR, buf, sizeof buf, &ind);
        if (rc == SQL_NO_DATA || ind == SQL_NULL_DATA)
            break;
        if (!SQL_SUCCEEDED(rc))
            d.fail(SQL_HANDLE_STMT, stmt);
        const qsizetype room = qsizetype(std::size(buf)) - 1;
        const qsizetype got = (ind == SQL_NO_TOTAL || ind / 2 > room)
                                  ? room
                                  : qsizetype(ind / qsizetype(sizeof(SQLWCHAR)));
        value += from_wide(buf, got);
        if (rc == SQL_SUCCESS)
            break;
    }
    return value;
}

// Every row of the result, then the end of the statement's results: the whole result comes
// to the client now, so the row count is exact and the statement is free for its next run.
std::vector<std::vector<QString>> fetch(Link& d, SQLHSTMT stmt, qsizetype ncols) {
    std::vector<std::vector<QString>> rows;
    if (ncols > 0) {
        for (;;) {
            const SQLRETURN rc = SQLFetch(stmt);
            if (rc == SQL_NO_DATA)
                break;
            if (!SQL_SUCCEEDED(rc))
                d.fail(SQL_HANDLE_STMT, stmt);
            std::vector<QString> row(static_cast<std::size_t>(ncols));
            for (qsizetype c = 0; c < ncols; ++c)
                row[std::size_t(c)] = column_text(d, stmt, SQLUSMALLINT(c + 1));
            rows.push_back(std::move(row));
        }
    }
    while (SQLMoreResults(stmt) == SQL_SUCCESS) {
    }
    SQLFreeStmt(stmt, SQL_CLOSE);
    return rows;
}

} // namespace

Result Link::run(const std::string& sql, const std::vector<Param>& params, int query_timeout,
                 const QString& where) {
    Prepared& p = prepared(*this, sql, query_timeout, where);
    bind_params(*this, p, params);
    execute(*this, p.stmt);
    Result result;
    result.columns = describe(p.stmt);
    result.rows = fetch(*this, p.stmt, result.columns.size());
    return result;
}

} // namespace hcs::db::odbc
