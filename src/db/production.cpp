#include "production.h"

#include "db_error.h"
#include "driver_file.h"
#include "production_driver.h"
#include "secret.h"
#include "tls_probe.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QStringList>
#include <QTemporaryDir>
#include <optional>
#ifdef _WIN32
// Windows' ODBC headers use its types (HWND, DWORD...) without including them.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#endif
#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>
#include <unordered_map>

static_assert(sizeof(SQLWCHAR) == sizeof(char16_t), "ODBC wide characters must be UTF-16");

namespace hcs::db {

namespace {

constexpr SQLULEN kPacketSize = 4096; // bytes

const SQLWCHAR* wide(const QString& s) {
    return reinterpret_cast<const SQLWCHAR*>(s.utf16());
}

QString from_wide(const SQLWCHAR* s, qsizetype chars) {
    return QString::fromUtf16(reinterpret_cast<const char16_t*>(s), chars);
}

// The diagnostic records of a handle, joined by line breaks: the driver's own messages, e.g.
// "[FreeTDS][SQL Server]Invalid object name 'X'.".
struct Diagnostics {
    QString message;
    bool link_lost = false;
    bool server_spoke = false; // a record of the server's own (a login refused, a database)
};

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

QString braced(const QString& key, const QString& value) {
    if (const QString fault = odbc_value_fault(key, value); !fault.isEmpty())
        throw SettingsError(fault);
    return u'{' + value + u'}';
}

} // namespace

std::string odbc_connection_string(const ProductionServer& s) {
    QString cs;
    const bool freetds = is_freetds(s.driver);
    cs += QStringLiteral("DRIVER=") + braced(QStringLiteral("driver"), s.driver);
    if (freetds && !s.freetds_section.isEmpty()) {
        // The section gives host and port, and the CA file that checks the certificate.
        cs += QStringLiteral(";SERVERNAME=") +
              braced(QStringLiteral("freetds_section"), s.freetds_section);
    } else if (freetds) {
        cs += QStringLiteral(";SERVER=") + braced(QStringLiteral("server"), s.server);
        cs += QStringLiteral(";PORT=") + QString::number(s.port);
    } else {
        // Microsoft's driver takes the port after the host and has no PORT keyword.
        cs += QStringLiteral(";SERVER=") +
              braced(QStringLiteral("server"), s.server + u',' + QString::number(s.port));
    }
    cs += QStringLiteral(";UID=") + braced(QStringLiteral("user"), s.user);
    cs += QStringLiteral(";PWD=") + braced(QStringLiteral("password"), s.password);
    cs += QStringLiteral(";DATABASE=") + braced(QStringLiteral("catalog"), s.catalog);
    if (!s.workstation_id.isEmpty())
        cs += QStringLiteral(";WSID=") + braced(QStringLiteral("workstation_id"), s.workstation_id);
    cs += QStringLiteral(";APP={actualiza_hcs}");
    if (freetds) {
        // ClientCharset=UTF-8 does the character conversion that the server's code page would
        // otherwise need. FreeTDS: off tells the server the client cannot encrypt; request
        // encrypts the login when the server can (and everything when it asks); require
        // encrypts everything or fails. Only freetds.conf can make it check the certificate.
        static constexpr const char* kEncryption[] = {"off", "request", "require", "require"};
        // FreeTDS takes the packet size from here only, not from SQL_ATTR_PACKET_SIZE.
        cs += QStringLiteral(";TDS_Version=7.4;ClientCharset=UTF-8;PacketSize=") +
              QString::number(kPacketSize);
        cs += QStringLiteral(";Encryption=") +
              QLatin1StringView(kEncryption[static_cast<int>(s.encryption)]);
    } else {
        // Microsoft's drivers convert to and from UTF-16 themselves (production_driver.h).
        cs += QLatin1StringView(
            microsoft_driver(s.driver).encryption[static_cast<int>(s.encryption)]);
    }
    return cs.toStdString();
}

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

// The environment and connection handles, and one prepared statement per statement text,
// kept for the life of the connection: FreeTDS prepares a statement on its first execute
// (sp_prepexec) and runs it again by handle (sp_execute), one request each. Freeing a
// statement would send sp_unprepare, so statements are freed only when the connection closes.
struct ProductionConnection::Impl {
    ProductionServer server;
    SQLHENV env = SQL_NULL_HENV;
    SQLHDBC dbc = SQL_NULL_HDBC;
    bool open = false;
    std::unordered_map<std::string, Prepared> statements;

    void drop() noexcept {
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

    // Throws the handle's diagnostics. A statement handle is closed after they are read, so that
    // it can run again.
    [[noreturn]] void fail(SQLSMALLINT type, SQLHANDLE handle) {
        const Diagnostics d = diagnostics(type, handle);
        QString message = d.message;
        if (type == SQL_HANDLE_STMT)
            SQLFreeStmt(handle, SQL_CLOSE);
        if (d.link_lost)
            drop(); // the next statement or connect() opens a new connection
        throw DbError(message);
    }
};

ProductionConnection::ProductionConnection(QString name, ProductionServer server)
    : name_(std::move(name)), impl_(std::make_unique<Impl>()) {
    impl_->server = std::move(server);
}

ProductionConnection::~ProductionConnection() {
    close();
    if (impl_->env != SQL_NULL_HENV)
        SQLFreeHandle(SQL_HANDLE_ENV, impl_->env);
}

namespace {

// Environment variables set for the length of a connect and put back after it.
class PinnedEnvironment {
public:
    PinnedEnvironment() = default;
    PinnedEnvironment(const PinnedEnvironment&) = delete;
    PinnedEnvironment& operator=(const PinnedEnvironment&) = delete;
    ~PinnedEnvironment() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second)
                qputenv(it->first.constData(), *it->second);
            else
                qunsetenv(it->first.constData());
        }
    }
    void set(const char* name, const QByteArray& value) {
        save(name);
        qputenv(name, value);
    }
    void unset(const char* name) {
        save(name);
        qunsetenv(name);
    }

private:
    void save(const char* name) {
        saved_.emplace_back(QByteArray(name), qEnvironmentVariableIsSet(name)
                                                  ? std::optional<QByteArray>(qgetenv(name))
                                                  : std::nullopt);
    }
    std::vector<std::pair<QByteArray, std::optional<QByteArray>>> saved_;
};

// The section name of the private freetds.conf written for a connection without
// freetds_section.
constexpr const char* kPrivateSection = "actualiza_hcs_production";

// A message without the full stops at its end.
QString without_stops(QString text) {
    text = text.trimmed();
    while (text.endsWith(u'.'))
        text.chop(1);
    return text;
}

} // namespace

QString driver_sentence(const QString& message) {
    const QString text = without_stops(message);
    return text.endsWith(u'?') || text.endsWith(u'!') ? text : text + u'.';
}

void ProductionConnection::connect() {
    Impl& d = *impl_;
    d.drop();
    const bool freetds = is_freetds(d.server.driver);
    const bool verified = d.server.encryption == Encryption::Require;
    // The host and port the connection uses, for every text of a failure.
    QString host = d.server.server;
    int port = d.server.port;
    auto where = [&] {
        return QStringLiteral("production server %1:%2").arg(host, QString::number(port));
    };
    ProductionServer resolved = d.server;
    PinnedEnvironment env;
    QTemporaryDir private_dir; // 0700, removed with the object
    if (freetds) {
        if (!d.server.freetds_section.isEmpty()) {
            const QString named = QStringLiteral("production server of freetds.conf section %1")
                                      .arg(d.server.freetds_section);
            const std::optional<FreeTdsSection> section = freetds_section(d.server.freetds_section);
            if (!section)
                throw DbError(QStringLiteral("%1: no freetds.conf holds the section (looked in "
                                             "%2).")
                                  .arg(named, freetds_conf_files().join(QStringLiteral(", "))));
            if (const QString fault = freetds_section_fault(*section); !fault.isEmpty())
                throw DbError(QStringLiteral("%1 (%2): %3.").arg(named, section->file, fault));
            // Without a host, FreeTDS takes the section's name for it.
            host = section->host.isEmpty() ? d.server.freetds_section : section->host;
            port = section->port != 0 ? section->port : 1433;
            // FreeTDS reads the file checked here, and no other.
            env.set("FREETDSCONF", QFile::encodeName(section->file));
        } else {
            if (!private_dir.isValid())
                throw DbError(QStringLiteral("%1: cannot make a private folder: %2.")
                                  .arg(where(), private_dir.errorString()));
            QFile conf(private_dir.filePath(QStringLiteral("freetds.conf")));
            QByteArray text;
            try {
                text = private_freetds_conf(QLatin1StringView(kPrivateSection), d.server);
            } catch (const SettingsError& e) {
                throw DbError(QStringLiteral("%1: %2.").arg(where(), e.message()));
            }
            if (!conf.open(QIODevice::WriteOnly) || conf.write(text) != text.size() ||
                !conf.flush())
                throw DbError(QStringLiteral("%1: cannot write %2: %3.")
                                  .arg(where(), conf.fileName(), conf.errorString()));
            conf.close();
            env.set("FREETDSCONF", QFile::encodeName(conf.fileName()));
            resolved.freetds_section = QLatin1StringView(kPrivateSection);
        }
        for (const char* name : {"FREETDS", "TDSHOST", "TDSPORT", "TDSVER", "TDSQUERY"})
            env.unset(name);
        try {
            make_dump_file_private();
        } catch (const SettingsError& e) {
            throw DbError(QStringLiteral("%1: %2.").arg(where(), e.message()));
        }
    }
#ifndef _WIN32
    // The driver manager looks the driver's name up, even a path, in the system's odbcinst.ini
    // and in ~/.odbcinst.ini first ($HOME), or wherever ODBCSYSINI/ODBCINSTINI point: only the
    // system's file, which driver_library() has checked, may answer. It reads these variables
    // once per process, at its first lookup, and keeps them for every later connection: HOME is
    // a folder that only root could make, never one that is removed afterwards (anyone may
    // make a folder of that name again in /tmp). FreeTDS reads the FREETDSCONF file pinned
    // above, not one in the home folder.
    env.set("ODBCSYSINI", QByteArrayLiteral("/etc"));
    env.set("ODBCINSTINI", QByteArrayLiteral("odbcinst.ini"));
    env.unset("ODBCINI");
    env.set("HOME", QByteArrayLiteral("/nonexistent"));
#endif
    // The driver by the path of its checked library.
    try {
        if (const QString library = driver_library(d.server.driver); !library.isEmpty())
            resolved.driver = library;
    } catch (const SettingsError& e) {
        throw DbError(QStringLiteral("%1: %2.").arg(where(), e.message()));
    }
    std::string text = odbc_connection_string(resolved);
    QString cs = QString::fromStdString(text);
    wipe(text);
    wipe(resolved.password);
    if (d.env == SQL_NULL_HENV) {
        if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &d.env)))
            throw DbError(QStringLiteral("%1: cannot initialise ODBC").arg(name_));
        SQLSetEnvAttr(d.env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    }
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, d.env, &d.dbc)))
        d.fail(SQL_HANDLE_ENV, d.env);
    const auto timeout =
        reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(d.server.connect_timeout));
    SQLSetConnectAttr(d.dbc, SQL_ATTR_LOGIN_TIMEOUT, timeout, 0);
    SQLSetConnectAttr(d.dbc, SQL_ATTR_CONNECTION_TIMEOUT, timeout, 0);
    // Network packets of 4096 bytes, as the production server was always reached with: the
    // standard attribute for every driver but FreeTDS, which takes its connection string's.
    SQLSetConnectAttr(d.dbc, SQL_ATTR_PACKET_SIZE,
                      reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(kPacketSize)), 0);
    const SQLRETURN rc = SQLDriverConnectW(d.dbc, nullptr, const_cast<SQLWCHAR*>(wide(cs)), SQL_NTS,
                                           nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
    wipe(cs); // the connection string holds the password
    if (!SQL_SUCCEEDED(rc)) {
        const Diagnostics diag = diagnostics(SQL_HANDLE_DBC, d.dbc);
        SQLFreeHandle(SQL_HANDLE_DBC, d.dbc);
        d.dbc = SQL_NULL_HDBC;
        // The driver's texts name the login, never the password. The server's own answer (a
        // login refused, a database not found) is the cause. Without one, FreeTDS says only
        // that it could not connect: a PRELOGIN of our own, which carries no credential, tells
        // a server without TLS or a certificate refused from a server not reached.
        QString message = diag.message;
        if (freetds && !diag.server_spoke && d.server.encryption != Encryption::Off &&
            d.server.encryption != Encryption::Request) {
            const TlsProbe probe = prelogin_offers_tls(host, port, d.server.connect_timeout);
            if (probe.offers_tls && !*probe.offers_tls)
                message = QStringLiteral("the server does not offer TLS, which encryption = %1 "
                                         "needs; the driver: %2")
                              .arg(verified ? QStringLiteral("require")
                                            : QStringLiteral("require-unverified"),
                                   diag.message);
            else if (probe.offers_tls && verified)
                message =
                    QStringLiteral("the server offers TLS, but its certificate was refused: not "
                                   "signed by %1, or not naming the host %2; the driver: %3")
                        .arg(d.server.freetds_section.isEmpty()
                                 ? (d.server.ca_file.isEmpty()
                                        ? QStringLiteral("an authority of the system's store")
                                        : QStringLiteral("the ca_file %1").arg(d.server.ca_file))
                                 : QStringLiteral("the section's ca file"),
                             host, diag.message);
            else if (!probe.error.isEmpty())
                message = QStringLiteral("%1 (%2)").arg(without_stops(diag.message), probe.error);
        }
        throw DbError(QStringLiteral("%1: %2").arg(where(), driver_sentence(message)));
    }
    d.open = true;
}

bool ProductionConnection::connected() const noexcept {
    if (!impl_->open)
        return false;
    SQLUINTEGER dead = SQL_CD_FALSE;
    if (SQL_SUCCEEDED(SQLGetConnectAttr(impl_->dbc, SQL_ATTR_CONNECTION_DEAD, &dead, 0, nullptr)) &&
        dead == SQL_CD_TRUE)
        return false;
    return true;
}

void ProductionConnection::close() noexcept {
    impl_->drop();
}

ProductionQuery::ProductionQuery(QString name, ProductionConnection& connection)
    : name_(std::move(name)), connection_(connection) {}

void ProductionQuery::set_sql(std::string_view sql) {
    sql_.assign(sql);
    close();
}

void ProductionQuery::close() noexcept {
    open_ = false;
    columns_.clear();
    rows_.clear();
    current_ = 0;
}

namespace {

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

void bind_params(ProductionConnection::Impl& d, Prepared& p, const std::vector<Param>& params) {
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
                const auto chars =
                    std::max<std::size_t>(std::size_t(params[i].as_text().size()), 4000);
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

} // namespace

namespace {

// The prepared statement of `sql` on the connection, prepared now on its first run. The
// statement text is the key: the same text always finds the same handle and its bound
// buffers.
Prepared& prepared(ProductionConnection::Impl& d, const std::string& sql) {
    if (auto it = d.statements.find(sql); it != d.statements.end())
        return it->second;
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, d.dbc, &stmt)))
        d.fail(SQL_HANDLE_DBC, d.dbc);
    const auto timeout = reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(d.server.query_timeout));
    SQLSetStmtAttr(stmt, SQL_ATTR_QUERY_TIMEOUT, timeout, 0);
    const QString text = QString::fromUtf8(sql.data(), qsizetype(sql.size()));
    if (!SQL_SUCCEEDED(SQLPrepareW(stmt, const_cast<SQLWCHAR*>(wide(text)), SQL_NTS))) {
        const Diagnostics diag = diagnostics(SQL_HANDLE_STMT, stmt);
        SQLFreeHandle(SQL_HANDLE_STMT, stmt);
        // The driver's texts name the login, never the password.
        throw DbError(QStringLiteral("production server %1:%2: %3")
                          .arg(d.server.server, QString::number(d.server.port), diag.message));
    }
    Prepared& p = d.statements[sql];
    p.stmt = stmt;
    return p;
}

// Sends the statement with the values in its bound buffers: one request to the server.
void execute(ProductionConnection::Impl& d, SQLHSTMT stmt) {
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
QString column_text(ProductionConnection::Impl& d, SQLHSTMT stmt, SQLUSMALLINT c) {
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
std::vector<std::vector<QString>> fetch(ProductionConnection::Impl& d, SQLHSTMT stmt,
                                        qsizetype ncols) {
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

void ProductionQuery::run(const std::vector<Param>& params) {
    close(); // until the run has succeeded
    if (!connection_.connected())
        connection_.connect();
    ProductionConnection::Impl& d = *connection_.impl_;

    Prepared& p = prepared(d, sql_);
    bind_params(d, p, params);
    execute(d, p.stmt);
    QStringList columns = describe(p.stmt);
    std::vector<std::vector<QString>> rows = fetch(d, p.stmt, columns.size());

    columns_ = std::move(columns);
    rows_ = std::move(rows);
    open_ = true;
}

int ProductionQuery::row_count() const {
    if (!open_)
        throw DbError(name_ +
                      QStringLiteral(": Cannot perform this operation on a closed dataset"));
    return static_cast<int>(rows_.size());
}

QString ProductionQuery::field(const QString& column) const {
    qsizetype idx = -1;
    for (qsizetype i = 0; open_ && i < columns_.size() && idx < 0; ++i)
        if (columns_[i].compare(column, Qt::CaseInsensitive) == 0)
            idx = i;
    if (idx < 0)
        throw DbError(name_ + QStringLiteral(": Field '%1' not found").arg(column));
    if (current_ >= rows_.size())
        return {};
    return rows_[current_][std::size_t(idx)];
}

void ProductionQuery::next() noexcept {
    if (current_ < rows_.size())
        ++current_;
}

} // namespace hcs::db
