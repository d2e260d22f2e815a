#include "stock.h"

#include "db_error.h"
#include "secret.h"
#include "stock_sql.h"
#include "tls_probe.h"

#include <QByteArray>
#include <QRegularExpression>
#include <cstring>
#include <errmsg.h>
#include <iterator>
#include <mysql.h>
#include <mysqld_error.h>
#include <unordered_map>

namespace hcs::db {

namespace {

constexpr const char* kDatabase = "Norvelo";
constexpr unsigned long kColumnBuffer = 256; // bytes; longer values are fetched again whole

// The authentication methods that never send the password itself: a challenge and a hashed
// answer. The others (mysql_clear_password, dialog, sha256_password, caching_sha2_password)
// send it as it is, or encrypted to a key the server chooses, and so are allowed only to a
// server whose certificate and name have been checked before the login starts.
constexpr const char* kPasswordNeverSent = "mysql_native_password,client_ed25519";

// Sets the TLS options of `m` for `s`. What Connector/C 3.3 itself does:
// - any TLS option makes it use TLS when the server offers it and go on in clear otherwise,
//   even with MYSQL_OPT_SSL_ENFORCE, so connect() checks after the login that TLS is on; a
//   man in the middle who clears the TLS flag of the greeting has the login by then;
// - a CA without MYSQL_OPT_SSL_VERIFY_SERVER_CERT checks the chain only when TLS is used, and
//   so is stripped the same way (which is why no mode checks the chain alone);
// - MYSQL_OPT_SSL_VERIFY_SERVER_CERT makes it refuse a server without TLS, a certificate of
//   another authority and one for another name, before any byte of the login is sent.
void set_tls_options(MYSQL* m, const StockServer& s) {
    if (s.tls == StockTls::Off)
        return;
    const QByteArray ca = s.ca_file.toLocal8Bit();
    const QByteArray cert = s.cert_file.toLocal8Bit();
    const QByteArray key = s.key_file.toLocal8Bit();
    mysql_ssl_set(m, key.isEmpty() ? nullptr : key.constData(),
                  cert.isEmpty() ? nullptr : cert.constData(), nullptr, nullptr, nullptr);
    const my_bool verify = s.tls == StockTls::VerifyFull;
    if (verify)
        mysql_options(m, MYSQL_OPT_SSL_CA, ca.constData());
    mysql_options(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify);
}

// Whether a login to `s` may use a method that sends the password (see kPasswordNeverSent):
// only when Connector/C has refused a server without TLS, or with a certificate of another
// authority or for another name, before the login.
bool may_send_password(const StockServer& s) {
    return s.tls == StockTls::VerifyFull;
}

// The connection is gone: it was killed, the server went away or stopped answering in time.
// The handle is then of no further use. Over TLS each of these comes as a TLS error of the
// statement's reads or writes.
bool connection_lost(unsigned code) {
    switch (code) {
    case CR_SSL_CONNECTION_ERROR:
    case CR_SERVER_GONE_ERROR:
    case CR_SERVER_LOST:
    case CR_SERVER_LOST_EXTENDED:
    case ER_CONNECTION_KILLED:
    case ER_SERVER_SHUTDOWN:
        return true;
    default:
        return false;
    }
}

// Whether a statement whose connection was lost with `code` may still be running on the server:
// the client stopped waiting (its read time-out) or lost the link, while the server neither
// ended the session nor went down.
bool may_still_run(unsigned code) {
    switch (code) {
    case CR_SSL_CONNECTION_ERROR:
    case CR_SERVER_GONE_ERROR:
    case CR_SERVER_LOST:
    case CR_SERVER_LOST_EXTENDED:
        return true;
    default:
        return false;
    }
}

// Whether a run whose connection was lost may be sent once more on a new connection. Only a run
// that cannot have changed anything may: one lost before its execution was sent (while being
// prepared), or one that returns rows (every such statement of this program is a SELECT). A
// write lost after its execution was sent may have been applied already; sending it again
// could apply it twice.
bool may_send_again(bool execution_sent, bool returns_rows) {
    return !execution_sent || returns_rows;
}

// A failed call of the client library, as Impl::run receives it; it leaves as DbError.
struct Failure {
    unsigned code;
    QString message;
};

struct StockResult {
    QStringList columns;
    std::vector<std::vector<QString>> rows;
    std::uint64_t insert_id = 0; // of a statement that returns no rows
    unsigned warnings = 0;       // the server's warning count for the statement
};

// How far a run got, for may_send_again.
struct Progress {
    bool execution_sent = false;
    bool returns_rows = false;
};

Failure failure_of(MYSQL_STMT* stmt) {
    const unsigned code = mysql_stmt_errno(stmt);
    QString m = QString::fromUtf8(mysql_stmt_error(stmt));
    if (m.isEmpty())
        m = QStringLiteral("Unknown stock database error %1").arg(code);
    return {code, m};
}

[[noreturn]] void fail(MYSQL_STMT* stmt) {
    throw failure_of(stmt);
}

// What the set-up of a session (set_up_session) read of it.
struct Session {
    std::uint64_t connection_id = 0;
    std::uint64_t max_packet = 0; // max_allowed_packet, bytes
};

// The first row of a text-protocol query on `m`, each value as text ("" for NULL). Throws
// Failure on an error or an empty result.
std::vector<QString> first_row(MYSQL* m, const char* sql) {
    if (mysql_real_query(m, sql, static_cast<unsigned long>(std::strlen(sql))) != 0)
        throw Failure{mysql_errno(m), QString::fromUtf8(mysql_error(m))};
    MYSQL_RES* res = mysql_store_result(m);
    if (res == nullptr)
        throw Failure{mysql_errno(m), QString::fromUtf8(mysql_error(m))};
    std::vector<QString> row;
    if (MYSQL_ROW r = mysql_fetch_row(res)) {
        const unsigned long* lengths = mysql_fetch_lengths(res);
        for (unsigned i = 0; i < mysql_num_fields(res); ++i)
            row.push_back(r[i] == nullptr
                              ? QString()
                              : QString::fromUtf8(r[i], static_cast<qsizetype>(lengths[i])));
    }
    mysql_free_result(res);
    if (row.empty())
        throw Failure{0, QStringLiteral("no row")};
    return row;
}

void exec_text(MYSQL* m, const char* sql) {
    if (mysql_real_query(m, sql, static_cast<unsigned long>(std::strlen(sql))) != 0)
        throw Failure{mysql_errno(m), QString::fromUtf8(mysql_error(m))};
}

// `mode` (a session's sql_mode) without the parts named in stock::kSessionModesCleared.
QString mode_without_bending_parts(const QString& mode) {
    const QStringList cleared = QString::fromLatin1(stock::kSessionModesCleared).split(u',');
    QStringList kept;
    for (const QString& part : mode.split(u',', Qt::SkipEmptyParts))
        if (!cleared.contains(part, Qt::CaseInsensitive))
            kept << part;
    return kept.join(u',');
}

// Sets `mode` as the session's sql_mode, bound as a value.
void set_mode(MYSQL* m, const QString& mode) {
    MYSQL_STMT* stmt = mysql_stmt_init(m);
    if (stmt == nullptr)
        throw Failure{mysql_errno(m), QString::fromUtf8(mysql_error(m))};
    struct Close {
        MYSQL_STMT* stmt;
        ~Close() { mysql_stmt_close(stmt); }
    } close{stmt};
    const char* sql = stock::kSetSessionModeSql;
    QByteArray value = mode.toUtf8();
    MYSQL_BIND b{};
    b.buffer_type = MYSQL_TYPE_STRING;
    b.buffer = value.data();
    b.buffer_length = static_cast<unsigned long>(value.size());
    if (mysql_stmt_prepare(stmt, sql, static_cast<unsigned long>(std::strlen(sql))) != 0 ||
        mysql_stmt_bind_param(stmt, &b) != 0 || mysql_stmt_execute(stmt) != 0)
        throw failure_of(stmt);
}

// Makes the session of `m` what every statement of the program takes for granted, whatever
// the server's own settings or its init_connect did to it, and then reads back that it is so
// (stock_sql.h, kSessionSetSql): no limit on the rows a SELECT returns, utf8mb4 both ways, no
// sql_mode part that changes how a statement reads or what it stores. Throws Failure naming
// what the server would not give.
Session set_up_session(MYSQL* m) {
    exec_text(m, stock::kSessionSetSql);
    std::vector<QString> got = first_row(m, stock::kSessionReadSql);
    if (got.size() != 7)
        throw Failure{0, QStringLiteral("the session's settings cannot be read")};
    if (const QString mode = mode_without_bending_parts(got[4]); mode != got[4]) {
        set_mode(m, mode);
        got = first_row(m, stock::kSessionReadSql);
    }
    const struct {
        const char* name;
        QString wanted;
    } checks[] = {
        {"sql_select_limit", QString::fromLatin1(stock::kSessionSelectLimit)},
        {"character_set_client", QStringLiteral("utf8mb4")},
        {"character_set_connection", QStringLiteral("utf8mb4")},
        {"character_set_results", QStringLiteral("utf8mb4")},
        {"sql_mode", mode_without_bending_parts(got[4])},
    };
    for (std::size_t i = 0; i < std::size(checks); ++i)
        if (got[i] != checks[i].wanted)
            throw Failure{0, QStringLiteral("the server keeps the session's %1 at \"%2\" where the "
                                            "program needs \"%3\"")
                                 .arg(QLatin1StringView(checks[i].name), got[i], checks[i].wanted)};
    Session s;
    s.connection_id = got[5].toULongLong();
    s.max_packet = got[6].toULongLong();
    return s;
}

} // namespace

namespace {

// Under `require`, a server whose greeting offers no TLS gets nothing from us: Connector/C
// would answer it in clear, with the login, and refuse only afterwards. The probe reads the
// greeting on a connection of its own and closes it.
void refuse_without_tls(const StockServer& s, const QString& role) {
    if (s.tls != StockTls::Require)
        return;
    const TlsProbe probe = greeting_offers_tls(s.host, s.port, s.connect_timeout);
    if (probe.offers_tls && !*probe.offers_tls)
        throw DbError(QStringLiteral("%1 server %2:%3: the server does not offer TLS, which the "
                                     "settings require; nothing was sent to it.")
                          .arg(role, s.host, QString::number(s.port)));
}

// Connector/C ends "Can't connect to server on 'H' (111)" with an errno number, and with the
// number of a non-blocking connect in progress (115) when the connection was refused: the
// system's own words instead, from a plain connection to the same host and port.
QString with_system_reason(QString message, const StockServer& s) {
    static const QRegularExpression number(QStringLiteral("\\s*\\((\\d+)\\)\\s*$"));
    const QRegularExpressionMatch m = number.match(message);
    if (!m.hasMatch())
        return message;
    QString reason = greeting_offers_tls(s.host, s.port, s.connect_timeout).error;
    if (reason.isEmpty())
        reason = QString::fromLocal8Bit(std::strerror(m.captured(1).toInt()));
    return message.left(m.capturedStart()) + QStringLiteral(" (%1)").arg(reason);
}

} // namespace

struct StockConnection::Impl {
    StockServer server;
    MYSQL* mysql = nullptr;
    // One prepared statement per statement text, valid while `mysql` is.
    std::unordered_map<std::string, MYSQL_STMT*> statements;

    QString role;               // "stock" or "mirror", for the text of a failed connect
    std::uint64_t sessions = 0; // connections opened so far
    Session session;            // of the open connection
    // Whether a statement abandoned by a lost connection is stopped on the server over a
    // second connection (false for that second connection itself).
    bool kills_abandoned = true;

    Impl(StockServer s, QString r) : server(std::move(s)), role(std::move(r)) {}
    ~Impl() { close(); }
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    void connect();
    void close() noexcept;
    // `same_session`: a lost connection is not opened again for a second try.
    StockResult run(const std::string& sql, const std::vector<Param>& params,
                    bool same_session = false);

private:
    void kill_abandoned(std::uint64_t connection_id) const noexcept;
    StockResult run_once(const std::string& sql, const std::vector<Param>& params,
                         Progress& progress);
    MYSQL_STMT* prepared(const std::string& sql);
    StockResult read_rows(MYSQL_STMT* stmt);
    void forget(const std::string& sql) noexcept;
};

void StockConnection::Impl::connect() {
    close();
    refuse_without_tls(server, role);
    MYSQL* m = mysql_init(nullptr);
    if (m == nullptr)
        throw DbError(QStringLiteral("Cannot initialise the MariaDB client library"));
    const unsigned connect_timeout = static_cast<unsigned>(server.connect_timeout);
    const unsigned read_timeout = static_cast<unsigned>(server.read_timeout);
    const unsigned write_timeout = static_cast<unsigned>(server.write_timeout);
    const unsigned protocol = MYSQL_PROTOCOL_TCP; // even for "localhost": never a socket
    const my_bool off = 0;
    const unsigned local_infile = 0;
    mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &connect_timeout);
    mysql_options(m, MYSQL_OPT_READ_TIMEOUT, &read_timeout);
    mysql_options(m, MYSQL_OPT_WRITE_TIMEOUT, &write_timeout);
    mysql_options(m, MYSQL_OPT_PROTOCOL, &protocol);
    // A silent reconnect would lose the prepared statements under our feet and could send a
    // write twice; a lost connection is reported and the next run connects anew instead.
    mysql_options(m, MYSQL_OPT_RECONNECT, &off);
    mysql_options(m, MYSQL_OPT_LOCAL_INFILE, &local_infile);
    mysql_options(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    set_tls_options(m, server);
    if (!may_send_password(server))
        mysql_options(m, MARIADB_OPT_RESTRICTED_AUTH, kPasswordNeverSent);

    const QByteArray host = server.host.toUtf8();
    const QByteArray user = server.user.toUtf8();
    QByteArray password = server.password.toUtf8();
    const bool ok =
        mysql_real_connect(m, host.constData(), user.constData(), password.constData(), kDatabase,
                           static_cast<unsigned>(server.port), nullptr, 0) != nullptr &&
        mysql_autocommit(m, 1) == 0;
    wipe(password);
    if (!ok) {
        QString message = QString::fromUtf8(mysql_error(m));
        const unsigned code = mysql_errno(m);
        mysql_close(m);
        if (code == CR_CONN_HOST_ERROR || code == CR_CONNECTION_ERROR)
            message = with_system_reason(message, server);
        // The client library's texts name the user, never the password.
        throw DbError(QStringLiteral("%1 server %2:%3: %4")
                          .arg(role, server.host, QString::number(server.port), message));
    }
    if (server.tls != StockTls::Off && server.tls != StockTls::Prefer &&
        mysql_get_ssl_cipher(m) == nullptr) {
        mysql_close(m);
        throw DbError(QStringLiteral("%1 server %2:%3: the server does not offer TLS, which the "
                                     "settings require")
                          .arg(role, server.host, QString::number(server.port)));
    }
    try {
        session = set_up_session(m);
    } catch (const Failure& f) {
        mysql_close(m);
        throw DbError(QStringLiteral("%1 server %2:%3: %4")
                          .arg(role, server.host, QString::number(server.port), f.message));
    }
    mysql = m;
    ++sessions;
}

void StockConnection::Impl::close() noexcept {
    if (mysql == nullptr)
        return;
    // Closing the connection first detaches its statements, so closing them afterwards only
    // frees memory: nothing is sent on a connection that may be dead. The server drops the
    // statements of a closed connection itself.
    mysql_close(mysql);
    mysql = nullptr;
    for (auto& [sql, stmt] : statements)
        mysql_stmt_close(stmt);
    statements.clear();
}

StockResult StockConnection::Impl::run(const std::string& sql, const std::vector<Param>& params,
                                       bool same_session) {
    for (int attempt = 1;; ++attempt) {
        if (mysql == nullptr)
            connect();
        Progress progress;
        try {
            return run_once(sql, params, progress);
        } catch (const Failure& failure) {
            if (connection_lost(failure.code)) {
                const std::uint64_t abandoned = session.connection_id;
                close();
                // A statement that timed out goes on running on the server after the client
                // gave up on it (and holds what it locked): it is stopped there before it is
                // tried again, or before the failure is reported.
                if (progress.execution_sent && kills_abandoned && may_still_run(failure.code))
                    kill_abandoned(abandoned);
                if (attempt == 1 && !same_session &&
                    may_send_again(progress.execution_sent, progress.returns_rows))
                    continue;
            } else if (failure.code >= CR_MIN_ERROR && failure.code <= CR_MAX_ERROR) {
                // A fault of the client library leaves the statement in a state not to be
                // trusted; it is prepared afresh. A statement the server rejected (a missing
                // privilege or table, a bad value) stays prepared and is executed again.
                forget(sql);
            }
            throw DbError(failure.message);
        }
    }
}

void StockConnection::Impl::kill_abandoned(std::uint64_t connection_id) const noexcept {
    if (connection_id == 0)
        return;
    try {
        Impl other(server, role);
        other.kills_abandoned = false;
        other.connect();
        other.run(stock::kKillQuerySql, {Param::number(static_cast<qint64>(connection_id))}, true);
    } catch (const Error&) {
        // A server that cannot be reached, or a statement that has ended meanwhile ("Unknown
        // thread id"): nothing is left running that this could stop.
    }
}

StockResult StockConnection::Impl::run_once(const std::string& sql,
                                            const std::vector<Param>& params, Progress& progress) {
    MYSQL_STMT* stmt = prepared(sql);
    progress.returns_rows = mysql_stmt_field_count(stmt) > 0;
    if (mysql_stmt_param_count(stmt) != params.size())
        throw DbError(QStringLiteral("%1 parameters given, the statement takes %2")
                          .arg(params.size())
                          .arg(mysql_stmt_param_count(stmt)));

    // The bound buffers must live until the execution has been sent.
    std::vector<MYSQL_BIND> binds(params.size());
    std::vector<long long> numbers(params.size());
    std::vector<QByteArray> texts(params.size());
    for (std::size_t i = 0; i < params.size(); ++i) {
        MYSQL_BIND& b = binds[i];
        if (params[i].is_number()) {
            numbers[i] = params[i].as_number();
            b.buffer_type = MYSQL_TYPE_LONGLONG;
            b.buffer = &numbers[i];
        } else {
            texts[i] = params[i].as_text().toUtf8();
            b.buffer_type = MYSQL_TYPE_STRING;
            b.buffer = texts[i].data();
            b.buffer_length = static_cast<unsigned long>(texts[i].size());
        }
    }
    if (!binds.empty() && mysql_stmt_bind_param(stmt, binds.data()) != 0)
        fail(stmt);

    progress.execution_sent = true;
    if (mysql_stmt_execute(stmt) != 0)
        fail(stmt);
    if (mysql_stmt_field_count(stmt) == 0) {
        StockResult none;
        none.insert_id = mysql_stmt_insert_id(stmt);
        none.warnings = mysql_warning_count(mysql);
        return none;
    }
    StockResult rows = read_rows(stmt);
    rows.warnings = mysql_warning_count(mysql); // sent with the end of the rows
    return rows;
}

MYSQL_STMT* StockConnection::Impl::prepared(const std::string& sql) {
    if (const auto it = statements.find(sql); it != statements.end())
        return it->second;
    MYSQL_STMT* stmt = mysql_stmt_init(mysql);
    if (stmt == nullptr)
        throw DbError(QString::fromUtf8(mysql_error(mysql)));
    if (mysql_stmt_prepare(stmt, sql.data(), static_cast<unsigned long>(sql.size())) != 0) {
        const Failure failure = failure_of(stmt);
        mysql_stmt_close(stmt); // nothing was prepared on the server: nothing is sent
        throw failure;
    }
    statements.emplace(sql, stmt);
    return stmt;
}

StockResult StockConnection::Impl::read_rows(MYSQL_STMT* stmt) {
    StockResult result;
    if (MYSQL_RES* meta = mysql_stmt_result_metadata(stmt)) {
        const unsigned n = mysql_num_fields(meta);
        const MYSQL_FIELD* fields = mysql_fetch_fields(meta);
        for (unsigned i = 0; i < n; ++i)
            result.columns << QString::fromUtf8(fields[i].name, fields[i].name_length);
        mysql_free_result(meta);
    }
    const std::size_t n = static_cast<std::size_t>(result.columns.size());

    // The whole result comes in with the execution's answer; storing it sends nothing.
    if (mysql_stmt_store_result(stmt) != 0)
        fail(stmt);
    struct FreeResult {
        MYSQL_STMT* stmt;
        ~FreeResult() { mysql_stmt_free_result(stmt); } // client memory only, no round trip
    } free_result{stmt};

    // Every column is fetched as text: the server's own decimal digits for numbers.
    std::vector<MYSQL_BIND> binds(n);
    std::vector<std::vector<char>> buffers(n, std::vector<char>(kColumnBuffer));
    std::vector<unsigned long> lengths(n);
    std::vector<my_bool> nulls(n);
    for (std::size_t i = 0; i < n; ++i) {
        binds[i].buffer_type = MYSQL_TYPE_STRING;
        binds[i].buffer = buffers[i].data();
        binds[i].buffer_length = kColumnBuffer;
        binds[i].length = &lengths[i];
        binds[i].is_null = &nulls[i];
    }
    if (n > 0 && mysql_stmt_bind_result(stmt, binds.data()) != 0)
        fail(stmt);

    for (;;) {
        const int rc = mysql_stmt_fetch(stmt);
        if (rc == MYSQL_NO_DATA)
            break;
        if (rc != 0 && rc != MYSQL_DATA_TRUNCATED)
            fail(stmt);
        std::vector<QString> row(n);
        for (std::size_t i = 0; i < n; ++i) {
            if (nulls[i])
                continue; // NULL reads as ""
            if (lengths[i] <= kColumnBuffer) {
                row[i] = QString::fromUtf8(buffers[i].data(), static_cast<qsizetype>(lengths[i]));
                continue;
            }
            std::vector<char> whole(lengths[i]);
            MYSQL_BIND b{};
            unsigned long length = 0;
            b.buffer_type = MYSQL_TYPE_STRING;
            b.buffer = whole.data();
            b.buffer_length = lengths[i];
            b.length = &length;
            if (mysql_stmt_fetch_column(stmt, &b, static_cast<unsigned>(i), 0) != 0)
                fail(stmt);
            row[i] = QString::fromUtf8(whole.data(),
                                       static_cast<qsizetype>(std::min(length, lengths[i])));
        }
        result.rows.push_back(std::move(row));
    }
    return result;
}

void StockConnection::Impl::forget(const std::string& sql) noexcept {
    if (const auto it = statements.find(sql); it != statements.end()) {
        mysql_stmt_close(it->second);
        statements.erase(it);
    }
}

StockConnection::StockConnection(QString name, StockServer server, QString role)
    : name_(std::move(name)), impl_(std::make_unique<Impl>(std::move(server), std::move(role))) {}

StockConnection::~StockConnection() {
    close();
}

void StockConnection::connect() {
    impl_->connect();
}

bool StockConnection::connected() const noexcept {
    return impl_->mysql != nullptr;
}

bool StockConnection::encrypted() const noexcept {
    return impl_->mysql != nullptr && mysql_get_ssl_cipher(impl_->mysql) != nullptr;
}

QString StockConnection::link() const {
    return QStringLiteral("%1 server %2:%3")
        .arg(impl_->role, impl_->server.host, QString::number(impl_->server.port));
}

std::uint64_t StockConnection::sessions() const noexcept {
    return impl_->sessions;
}

std::uint64_t StockConnection::max_packet() const noexcept {
    return impl_->mysql != nullptr ? impl_->session.max_packet : 0;
}

void StockConnection::close() noexcept {
    impl_->close();
}

StockQuery::StockQuery(QString name, StockConnection& connection)
    : name_(std::move(name)), connection_(connection) {}

void StockQuery::set_sql(std::string_view sql) {
    sql_.assign(sql);
    ok_ = false;
    columns_.clear();
    rows_.clear();
}

void StockQuery::run(const std::vector<Param>& params) {
    run_on(params, false);
}

bool StockQuery::run_in_session(std::uint64_t session, const std::vector<Param>& params) {
    ok_ = false;
    columns_.clear();
    rows_.clear();
    if (!connection_.connected() || connection_.sessions() != session)
        return false;
    run_on(params, true);
    return true;
}

void StockQuery::run_on(const std::vector<Param>& params, bool same_session) {
    ok_ = false;
    columns_.clear();
    rows_.clear();
    insert_id_ = 0;
    warning_count_ = 0;
    StockResult result = connection_.impl_->run(sql_, params, same_session);
    columns_ = std::move(result.columns);
    rows_ = std::move(result.rows);
    insert_id_ = result.insert_id;
    warning_count_ = result.warnings;
    ok_ = true;
}

int StockQuery::row_count() const noexcept {
    return ok_ ? static_cast<int>(rows_.size()) : 0;
}

QString StockQuery::field(const QString& column) const {
    return field(0, column);
}

QString StockQuery::field(int row, const QString& column) const {
    if (ok_)
        for (qsizetype i = 0; i < columns_.size(); ++i)
            if (columns_[i].compare(column, Qt::CaseInsensitive) == 0)
                return row < 0 || static_cast<std::size_t>(row) >= rows_.size()
                           ? QString()
                           : rows_[static_cast<std::size_t>(row)][static_cast<std::size_t>(i)];
    throw DbError(name_ + QStringLiteral(": Field '%1' not found").arg(column));
}

} // namespace hcs::db
