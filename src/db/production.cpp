#include "production.h"

#include "db_error.h"
#include "driver_file.h"
#include "odbc.h"
#include "production_driver.h"
#include "secret.h"
#include "tls_probe.h"

#include <QDir>
#include <QFile>
#include <QStringList>
#include <QTemporaryDir>
#include <optional>

namespace hcs::db {

namespace {

constexpr SQLULEN kPacketSize = 4096; // bytes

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

// The connection's settings and its ODBC handles.
struct ProductionConnection::Impl {
    ProductionServer server;
    odbc::Link link;
};

ProductionConnection::ProductionConnection(QString name, ProductionServer server)
    : name_(std::move(name)), impl_(std::make_unique<Impl>()) {
    impl_->server = std::move(server);
}

ProductionConnection::~ProductionConnection() = default;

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
    odbc::Link& link = d.link;
    link.drop();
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
    if (link.env == SQL_NULL_HENV) {
        if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &link.env)))
            throw DbError(QStringLiteral("%1: cannot initialise ODBC").arg(name_));
        SQLSetEnvAttr(link.env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3),
                      0);
    }
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, link.env, &link.dbc)))
        link.fail(SQL_HANDLE_ENV, link.env);
    const auto timeout =
        reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(d.server.connect_timeout));
    SQLSetConnectAttr(link.dbc, SQL_ATTR_LOGIN_TIMEOUT, timeout, 0);
    SQLSetConnectAttr(link.dbc, SQL_ATTR_CONNECTION_TIMEOUT, timeout, 0);
    // Network packets of 4096 bytes, as the production server was always reached with: the
    // standard attribute for every driver but FreeTDS, which takes its connection string's.
    SQLSetConnectAttr(link.dbc, SQL_ATTR_PACKET_SIZE,
                      reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(kPacketSize)), 0);
    const SQLRETURN rc = SQLDriverConnectW(link.dbc, nullptr, const_cast<SQLWCHAR*>(odbc::wide(cs)),
                                           SQL_NTS, nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
    wipe(cs); // the connection string holds the password
    if (!SQL_SUCCEEDED(rc)) {
        const odbc::Diagnostics diag = odbc::diagnostics(SQL_HANDLE_DBC, link.dbc);
        SQLFreeHandle(SQL_HANDLE_DBC, link.dbc);
        link.dbc = SQL_NULL_HDBC;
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
    link.open = true;
}

bool ProductionConnection::connected() const noexcept {
    if (!impl_->link.open)
        return false;
    SQLUINTEGER dead = SQL_CD_FALSE;
    if (SQL_SUCCEEDED(
            SQLGetConnectAttr(impl_->link.dbc, SQL_ATTR_CONNECTION_DEAD, &dead, 0, nullptr)) &&
        dead == SQL_CD_TRUE)
        return false;
    return true;
}

void ProductionConnection::close() noexcept {
    impl_->link.drop();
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

void ProductionQuery::run(const std::vector<Param>& params) {
    close(); // until the run has succeeded
    if (!connection_.connected())
        connection_.connect();
    const ProductionServer& server = connection_.impl_->server;
    odbc::Result result = connection_.impl_->link.run(
        sql_, params, server.query_timeout,
        QStringLiteral("production server %1:%2").arg(server.server, QString::number(server.port)));
    columns_ = std::move(result.columns);
    rows_ = std::move(result.rows);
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
