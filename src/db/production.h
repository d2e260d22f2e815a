#pragma once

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

// What FreeTDS takes from a freetds.conf section: `ca file` (that of [global] when the section
// gives none), `host` and `port` (0 when not given), from the first freetds.conf that holds the
// section, looked for where FreeTDS looks ($FREETDSCONF, ~/.freetds.conf,
// /etc/freetds/freetds.conf); nullopt when none holds it.
struct FreeTdsSection {
    QString ca_file;
    QString host;
    int port = 0;
};
std::optional<FreeTdsSection> freetds_section(const QString& section);

// Whether the SQL Server at `host`:`port` offers TLS, from its answer to a PRELOGIN packet that
// carries no credential; nullopt when it cannot be reached in `timeout_seconds` or answers
// otherwise (and always on Windows).
std::optional<bool> offers_tls(const QString& host, int port, int timeout_seconds);

// The connection to the production SQL Server through ODBC (unixODBC + FreeTDS on Linux).
// It never prompts for a login. Not thread-safe; owned by the main window.
class ProductionConnection {
public:
    // `name` is the object name used in error texts (`con_norvelo`).
    ProductionConnection(QString name, ProductionServer server);
    ~ProductionConnection();
    ProductionConnection(const ProductionConnection&) = delete;
    ProductionConnection& operator=(const ProductionConnection&) = delete;

    // Throws DbError with the driver's diagnostic text, or before anything is sent when the
    // driver is not root's alone (driver_file.h) or a FreeTDS section gives no `ca file`.
    void connect();
    bool connected() const noexcept;
    void close() noexcept;
    const QString& name() const noexcept { return name_; }

    struct Impl; // handles and prepared statements, in production.cpp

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
