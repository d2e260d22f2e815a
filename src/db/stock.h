#pragma once

#include "param.h"
#include "settings.h"

#include <QString>
#include <QStringList>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace hcs::db {

// A connection to a stock database server (MariaDB Connector/C), database `Norvelo`,
// auto-commit. Statements run through StockQuery as server-side prepared statements; the
// connection keeps one prepared statement per statement text and executes it again on later
// runs, so a statement costs one round trip once prepared. A lost connection is opened again
// by the next run, which prepares its statements anew.
//
// Not thread-safe; owned by the main window, closed by the destructor.
class StockConnection {
public:
    // `name` is the object name used in error texts (`UniC_tolvaren`, `UniConnection1`);
    // `role` says which server it is in the text of a failed connect ("stock", "mirror").
    StockConnection(QString name, StockServer server, QString role = QStringLiteral("stock"));
    ~StockConnection();
    StockConnection(const StockConnection&) = delete;
    StockConnection& operator=(const StockConnection&) = delete;

    // Opens the connection, closing it first when it is open, with the TLS of the server's
    // settings (see StockTls), and sets up its session: no sql_select_limit, utf8mb4 for every
    // text both ways, no sql_mode part that changes what a statement means (db/stock_sql.h),
    // each read back from the server, which refuses the connection when it keeps one of them
    // otherwise ("...: the server keeps the session's character_set_results at ..."). Throws
    // DbError with the client library's message (unreachable server, refused login, missing
    // database, a certificate that fails the check, a server that asks for the password itself when
    // the mode is not verify-full) or ours (no TLS where the mode requires it), after the server's
    // role and address ("stock server 10.0.0.5:3306: "); the connection is then closed. Never
    // prompts for a login.
    void connect();
    bool connected() const noexcept;
    void close() noexcept;
    const QString& name() const noexcept { return name_; }

    // Whether the open connection runs over TLS (false when closed). With `prefer` against a
    // server that offers no TLS, or one whose greeting was stripped, it is in clear.
    bool encrypted() const noexcept;
    // The server's role and address as the connection's texts name it: "mirror server H:P".
    QString link() const;

    // How many times a connection has been opened, by connect() or by a run that found none.
    // It changes exactly when later statements run in a new session of the server, which
    // holds nothing of the old one (its named locks among them).
    std::uint64_t sessions() const noexcept;

    // The largest packet the open connection's server takes (max_allowed_packet), in bytes;
    // 0 when closed.
    std::uint64_t max_packet() const noexcept;

    struct Impl; // the client library's handle and prepared statements, in stock.cpp

private:
    friend class StockQuery; // runs its statements on the handle
    QString name_;
    std::unique_ptr<Impl> impl_;
};

// A query object on a stock connection: one statement and at most one result at a time.
// Rows of a statement that returns rows are fetched whole when it runs and stay readable until
// the statement is replaced.
class StockQuery {
public:
    StockQuery(QString name, StockConnection& connection);

    // Replaces the statement; any result held is discarded. `sql` holds only fixed names and
    // texts, never a value.
    void set_sql(std::string_view sql);

    // Runs the statement with `params` bound in order, opening the connection first when it is
    // not open. Throws DbError carrying the server's message; the query then holds no result.
    // A statement that returns rows and meets a lost connection is tried once more on a new
    // connection; any other statement is never sent twice. A statement whose connection was
    // lost after it was sent (a read time-out among the causes) is first stopped on the server
    // with KILL QUERY over a second connection, so that an abandoned statement never runs on
    // beside its retry; a statement that meets a lost connection twice fails.
    void run(const std::vector<Param>& params = {});

    // As run(), but only in the connection's session `session` (a value of sessions()), for
    // what belongs to that session alone, such as a named lock it took: a new session holds
    // none of it. Returns false and sends nothing when the connection is closed or has been
    // opened anew since; a connection lost during the run is not opened again. Throws DbError
    // as run() does otherwise.
    bool run_in_session(std::uint64_t session, const std::vector<Param>& params = {});

    // 0 after a failed run or when the statement returned no row. ProductionQuery::row_count
    // throws after a failed run instead, on purpose: each query object keeps the rule it has
    // always had. Nothing relies on this 0 (every stock failure is dealt with where run()
    // throws it, and no caller counts after one); on the production side, the closed-dataset
    // error is what ends a run whose box-number lookup or record list failed.
    int row_count() const noexcept;

    // Column `column` of the first row as text: NULL gives "", a whole number its decimal
    // digits, no rows gives "". Throws DbError "<name>: Field '<column>' not found" when the
    // last run failed or the result has no such column.
    QString field(const QString& column) const;

    // The same for row `row` (from 0) of the result; "" past the last row.
    QString field(int row, const QString& column) const;

    // The AUTO_INCREMENT value the last run's INSERT generated; 0 when it generated none (a
    // table without one) or the statement was no INSERT or failed.
    std::uint64_t insert_id() const noexcept { return insert_id_; }

    // The number of warnings the server gave for the last run (a value it truncated or
    // converted among them), as it came with the statement's answer: no round trip; 0 after a
    // failed run.
    unsigned warning_count() const noexcept { return warning_count_; }

    const QString& name() const noexcept { return name_; }
    StockConnection& connection() const noexcept { return connection_; }

private:
    void run_on(const std::vector<Param>& params, bool same_session);

    QString name_;
    StockConnection& connection_;
    std::string sql_;
    bool ok_ = false;
    QStringList columns_;
    std::vector<std::vector<QString>> rows_;
    std::uint64_t insert_id_ = 0;
    unsigned warning_count_ = 0;
};

} // namespace hcs::db
