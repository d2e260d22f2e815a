#include "production.h"

#include "db_error.h"
#include "driver_file.h"
#include "production_driver.h"
#include "secret.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QStringList>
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

#ifndef _WIN32
#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#endif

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

std::optional<FreeTdsSection> freetds_section(const QString& section) {
    QStringList files;
    if (const QString env = qEnvironmentVariable("FREETDSCONF"); !env.isEmpty())
        files << env;
    files << QDir::homePath() + QStringLiteral("/.freetds.conf")
          << QStringLiteral("/etc/freetds/freetds.conf");
    for (const QString& name : files) {
        QFile f(name);
        if (!f.open(QIODevice::ReadOnly))
            continue;
        QString current;
        FreeTdsSection global, found;
        bool holds = false;
        for (const QByteArray& raw : f.readAll().split('\n')) {
            const QString line = QString::fromUtf8(raw).trimmed();
            if (line.startsWith(u'[') && line.endsWith(u']')) {
                current = line.mid(1, line.size() - 2).trimmed();
                holds = holds || current.compare(section, Qt::CaseInsensitive) == 0;
                continue;
            }
            const qsizetype eq = line.indexOf(u'=');
            if (eq < 0 || line.startsWith(u';') || line.startsWith(u'#'))
                continue;
            FreeTdsSection* into = nullptr;
            if (current.compare(QStringLiteral("global"), Qt::CaseInsensitive) == 0)
                into = &global;
            else if (current.compare(section, Qt::CaseInsensitive) == 0)
                into = &found;
            if (into == nullptr)
                continue;
            const QString key = line.left(eq).simplified().toLower();
            const QString value = line.mid(eq + 1).trimmed();
            if (key == QStringLiteral("ca file"))
                into->ca_file = value;
            else if (key == QStringLiteral("host"))
                into->host = value;
            else if (key == QStringLiteral("port"))
                into->port = value.toInt();
        }
        if (!holds)
            continue;
        if (found.ca_file.isEmpty())
            found.ca_file = global.ca_file;
        if (found.port == 0)
            found.port = global.port;
        return found;
    }
    return std::nullopt;
}

std::optional<bool> offers_tls(const QString& host, int port, int timeout_seconds) {
#ifndef _WIN32
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.toUtf8().constData(), QByteArray::number(port).constData(), &hints,
                      &found) != 0)
        return std::nullopt;
    const int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const timeval limit{timeout_seconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    const bool connected = fd >= 0 && ::connect(fd, found->ai_addr, found->ai_addrlen) == 0;
    ::freeaddrinfo(found);
    struct Closer {
        int fd;
        ~Closer() {
            if (fd >= 0)
                ::close(fd);
        }
    } closer{fd};
    if (!connected)
        return std::nullopt;
    // A PRELOGIN packet: VERSION (6 bytes at 11) and ENCRYPTION (1 byte at 17, ENCRYPT_ON),
    // after an 8-byte header (type 0x12, end of message, length 26).
    static const unsigned char prelogin[] = {
        0x12, 0x01, 0x00, 26,   0x00, 0x00, 0x01, 0x00,                // header
        0x00, 0x00, 11,   0x00, 6,    0x01, 0x00, 17,   0x00, 1, 0xFF, // options
        0x0C, 0x00, 0x00, 0x00, 0x00, 0x00,                            // version
        0x01,                                                          // encryption: on
    };
    if (::send(fd, prelogin, sizeof prelogin, MSG_NOSIGNAL) !=
        static_cast<ssize_t>(sizeof prelogin))
        return std::nullopt;
    unsigned char answer[512];
    std::size_t got = 0;
    while (got < 8 || got < (std::size_t(answer[2]) << 8 | answer[3])) {
        const ssize_t n = ::recv(fd, answer + got, sizeof answer - got, 0);
        if (n <= 0)
            return std::nullopt;
        got += static_cast<std::size_t>(n);
        if (got == sizeof answer)
            break;
    }
    const unsigned char* options = answer + 8;
    const std::size_t size = got - 8;
    for (std::size_t at = 0; at + 5 <= size && options[at] != 0xFF; at += 5) {
        const std::size_t offset = std::size_t(options[at + 1]) << 8 | options[at + 2];
        if (options[at] == 0x01 && offset < size)
            return options[offset] != 0x02; // ENCRYPT_NOT_SUP
    }
    return std::nullopt;
#else
    Q_UNUSED(host);
    Q_UNUSED(port);
    Q_UNUSED(timeout_seconds);
    return std::nullopt;
#endif
}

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
        static constexpr const char* kEncryption[] = {"off", "request", "require"};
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

void ProductionConnection::connect() {
    Impl& d = *impl_;
    d.drop();
    // A section without a CA file checks no certificate: the login would go to anyone.
    if (is_freetds(d.server.driver) && !d.server.freetds_section.isEmpty()) {
        const std::optional<FreeTdsSection> section = freetds_section(d.server.freetds_section);
        const std::optional<QString> ca =
            section ? std::optional<QString>(section->ca_file) : std::nullopt;
        if (!ca || ca->isEmpty())
            throw DbError(QStringLiteral("production server of freetds.conf section %1: %2")
                              .arg(d.server.freetds_section,
                                   ca ? QStringLiteral("the section gives no \"ca file\", so the "
                                                       "server's certificate would not be checked")
                                      : QStringLiteral("no freetds.conf holds the section")));
    }
    // The driver by the path of its checked library, never by a name the driver manager would
    // look up in the user's own odbcinst.ini too.
    ProductionServer resolved = d.server;
    try {
        if (const QString library = driver_library(d.server.driver); !library.isEmpty())
            resolved.driver = library;
    } catch (const SettingsError& e) {
        throw DbError(QStringLiteral("production server %1:%2: %3")
                          .arg(d.server.server, QString::number(d.server.port), e.message()));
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
        // The driver's texts name the login, never the password. FreeTDS says only that it
        // could not connect when the TLS it must use fails: a PRELOGIN of our own, which
        // carries no credential, tells a server without TLS from a certificate refused.
        QString message = diag.message;
        if (is_freetds(d.server.driver) && d.server.encryption == Encryption::Require) {
            QString host = d.server.server;
            int port = d.server.port;
            if (!d.server.freetds_section.isEmpty()) {
                const std::optional<FreeTdsSection> section =
                    freetds_section(d.server.freetds_section);
                host = section ? section->host : QString();
                port = section && section->port != 0 ? section->port : 1433;
            }
            const std::optional<bool> tls =
                host.isEmpty() ? std::nullopt : offers_tls(host, port, d.server.connect_timeout);
            if (tls && !*tls)
                message += QStringLiteral("; the server does not offer TLS, which encryption = "
                                          "require needs");
            else if (tls && !d.server.freetds_section.isEmpty())
                message += QStringLiteral("; the server offers TLS, so its certificate was "
                                          "refused: not signed by the section's ca file, or not "
                                          "naming its host %1")
                               .arg(host);
        }
        throw DbError(QStringLiteral("production server %1:%2: %3")
                          .arg(d.server.server, QString::number(d.server.port), message));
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
