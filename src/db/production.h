#pragma once

#include "freetds_conf.h"
#include "param.h"
#include "settings.h"

#include <QString>
#include <QStringList>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hcs::db {

// Builds the ODBC connection string for `server`, in the keywords of FreeTDS or of Microsoft's
// driver (see is_freetds). Every value is braced; a value holding `}` is refused with
// SettingsError. For FreeTDS, TDS_Version=7.4, ClientCharset=UTF-8 and PacketSize=4096 are
// always set. The result holds the password: it must never be shown or logged.
std::string odbc_connection_string(const ProductionServer& server);

// A driver's message as the end of an error text: one full stop at its end, or the question or
// exclamation mark it ends with.
QString driver_sentence(const QString& message);

// The connection to the production SQL Server through ODBC (unixODBC + FreeTDS on Linux).
// It never prompts for a login. Not thread-safe; owned by the main window.
class ProductionConnection {
public:
    // `name` is the object name used in error texts (`con_norvelo`).
    ProductionConnection(QString name, ProductionServer server);
    ~ProductionConnection();
    ProductionConnection(const ProductionConnection&) = delete;
    ProductionConnection& operator=(const ProductionConnection&) = delete;

    // Throws DbError "production server HOST:PORT: WHY." naming the host and port the
    // connection used (a freetds_section's own), with the driver's own message (a login
    // refused, a database it may not open), or the program's reading of a failure the driver
    // gives no cause for: a server that offers no TLS under require, a certificate refused.
    // Refuses before anything is sent when the driver is not root's alone (driver_file.h) or a
    // FreeTDS section would check nothing (freetds_conf.h).
    //
    // With FreeTDS on Linux, nothing outside the settings and root's files decides what is
    // loaded or read: for the connect, the driver manager reads /etc/odbcinst.ini only
    // (ODBCSYSINI, ODBCINSTINI and HOME pinned), FreeTDS reads only the freetds.conf checked
    // here (FREETDSCONF pinned to it, or to a private one written from the settings) and no
    // TDSHOST/TDSPORT/TDSVER, and a TDSDUMP file is made private first.
    void connect();
    bool connected() const noexcept;
    void close() noexcept;
    const QString& name() const noexcept { return name_; }

    struct Impl; // the settings and the ODBC handles (odbc.h), in production.cpp

private:
    friend class ProductionQuery; // runs its statements on the handles
    QString name_;
    std::unique_ptr<Impl> impl_;
};

// A query object on the production connection. The result of a run is fetched whole to the
// client before run() returns, so row_count() is exact and later changes in the database do
// not alter it.
class ProductionQuery {
public:
    ProductionQuery(QString name, ProductionConnection& connection);

    // Replaces the statement; any result held is discarded (the query is closed).
    void set_sql(std::string_view sql);

    // Runs the statement with `params` bound in order, as one request to the server; opens the
    // connection first when it is not open. Throws DbError with the driver's message; the
    // query is then closed. Positions the result on its first row.
    void run(const std::vector<Param>& params = {});

    // Throws DbError "<name>: Cannot perform this operation on a closed dataset" when the
    // query is closed (never run since set_sql, or its last run failed). Kept on purpose, and
    // unlike StockQuery::row_count (0 after a failure): the box-number lookup and the
    // record-number list set their own run's failure aside, and this error is what then ends
    // the run, in place of the server's message.
    int row_count() const;

    // Column `column` of the current row as text: NULL gives "", a whole number its decimal
    // digits, no rows or past the end gives "". Throws DbError
    // "<name>: Field '<column>' not found" when the query is closed or has no such column.
    QString field(const QString& column) const;

    // Moves to the next row; past the last row field() reads "".
    void next() noexcept;

    const QString& name() const noexcept { return name_; }

private:
    void close() noexcept; // drops the result: row_count() and field() fail until a run

    QString name_;
    ProductionConnection& connection_;
    std::string sql_;
    bool open_ = false;
    QStringList columns_;
    std::vector<std::vector<QString>> rows_;
    std::size_t current_ = 0;
};

} // namespace hcs::db
