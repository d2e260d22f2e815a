#pragma once

// The ODBC calls of the production connection: its handles, its prepared statements with their
// bound buffers, the fetching of a whole result and the reading of diagnostics. What it
// connects to, and how a failed connect is explained, is production.cpp's.

#include "param.h"

#include <QString>
#include <QStringList>
#include <string>
#include <unordered_map>
#include <vector>
#ifdef _WIN32
#include "win32.h" // before the ODBC headers, which use its types
#endif
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

static_assert(sizeof(SQLWCHAR) == sizeof(char16_t), "ODBC wide characters must be UTF-16");

namespace hcs::db::odbc {

// `s` as the driver's wide text, valid while `s` is.
const SQLWCHAR* wide(const QString& s);

// The diagnostic records of a handle, joined by line breaks: the driver's own messages, e.g.
// "[FreeTDS][SQL Server]Invalid object name 'X'.".
struct Diagnostics {
    QString message; // "Unknown ODBC error" when the handle has no record
    bool link_lost = false;
    bool server_spoke = false; // a record of the server's own (a login refused, a database)
};

Diagnostics diagnostics(SQLSMALLINT type, SQLHANDLE handle);

// A prepared statement and the buffers its parameters are bound to. FreeTDS prepares a
// statement anew (sp_unprepare, then sp_prepexec) after any SQLBindParameter call, so the
// parameters are bound once and later runs only change the buffers' contents; text goes as
// nvarchar(4000) (varchar(4000) for Param::varchar), or longer when a longer text comes.
struct Slot {
    bool number = true;
    bool varchar = false;
    SQLBIGINT value = 0;
    std::vector<SQLWCHAR> text;
    SQLLEN length = 0;
};

struct Prepared {
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    std::vector<Slot> buffers;
    bool bound = false;
};

// A whole result: the column names (none for a statement that returns no rows) and the rows,
// each column as text (NULL as "").
struct Result {
    QStringList columns;
    std::vector<std::vector<QString>> rows;
};

// The environment and connection handles, and one prepared statement per statement text,
// kept for the life of the connection: FreeTDS prepares a statement on its first execute
// (sp_prepexec) and runs it again by handle (sp_execute), one request each. Freeing a
// statement would send sp_unprepare, so statements are freed only when the connection closes.
struct Link {
    SQLHENV env = SQL_NULL_HENV;
    SQLHDBC dbc = SQL_NULL_HDBC;
    bool open = false;
    std::unordered_map<std::string, Prepared> statements;

    Link() = default;
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;
    ~Link(); // drops the connection and frees the environment

    // Frees the statements and the connection handle, disconnecting first when open.
    void drop() noexcept;

    // Throws DbError with the handle's diagnostics. A statement handle is closed after they are
    // read, so that it can run again; a lost link is dropped, so that the next statement opens
    // a new connection.
    [[noreturn]] void fail(SQLSMALLINT type, SQLHANDLE handle);

    // Runs `sql` with `params` bound in order, as one request, and fetches the whole result:
    // prepared on its first run (with `query_timeout` seconds; a refused statement throws
    // DbError "`where`: WHY"), later runs only refill its bound buffers.
    Result run(const std::string& sql, const std::vector<Param>& params, int query_timeout,
               const QString& where);
};

} // namespace hcs::db::odbc
