#pragma once

#include "settings_keys.h"

#include <QString>
#include <QStringList>

namespace hcs::db {

// How a stock connection uses TLS. `Prefer` encrypts whenever the server offers TLS and
// otherwise goes on in clear; `Require` fails against a server without TLS, but only after the
// login has been sent (Connector/C cannot be made to refuse earlier without also checking the
// certificate); `VerifyFull` checks the server's certificate against `ca_file` and that it
// names the host connected to, and refuses a server without TLS before any byte of the login.
// Only `VerifyFull` resists an active attacker: the others protect at most against listening.
// A mode that checked the chain but not the name is not offered: Connector/C 3.3 sends the
// login to a server that stripped TLS from its greeting in that mode.
enum class StockTls { Off, Prefer, Require, VerifyFull };

// The mode as `[stock] tls` names it ("off", "prefer", "require", "verify-full"); the names are
// those of the settings table.
StockTls stock_tls_named(const QString& name);

// A MariaDB/MySQL server of the stock database. The database is always `Norvelo`. The defaults
// are the settings table's (settings_keys.cpp), the one home of each.
struct StockServer {
    QString host;
    int port = default_number(Key::StockPort);
    QString user;
    QString password;
    int connect_timeout = default_number(Key::StockConnectTimeout); // seconds
    // seconds; a server that stops answering fails the statement
    int read_timeout = default_number(Key::StockReadTimeout);
    int write_timeout = default_number(Key::StockWriteTimeout); // seconds
    StockTls tls = stock_tls_named(default_value(Key::StockTls));
    QString ca_file;   // PEM; required by VerifyFull
    QString cert_file; // PEM client certificate, optional; needs `key_file`
    QString key_file;  // PEM private key of `cert_file`
};

// Encryption of the production connection. `Request` encrypts at least the login (which carries
// the password) whenever the server can, and everything when the server asks for it; `Require`
// encrypts everything and checks the server's certificate and name, or fails;
// `RequireUnverified` encrypts everything but takes any certificate (a man in the middle gets
// the login); `Off` sends everything in clear, the login only obfuscated.
enum class Encryption { Off, Request, Require, RequireUnverified };

// The mode as `[production] encryption` names it ("off", "request", "require",
// "require-unverified").
Encryption encryption_named(const QString& name);

// [sync] engine: how a run sends its records (sync/batch_engine.h): in chunks, each read,
// planned and written in one transaction, or one record at a time.
enum class Engine { Batch, PerRecord };

// The engine named by a choice of [sync] engine.
Engine engine_named(const QString& name);

// The SQL Server of the production database, reached through ODBC. The defaults are the settings
// table's.
struct ProductionServer {
    QString server;
    int port = default_number(Key::ProductionPort);
    QString user;
    QString password;
    QString catalog;
    QString workstation_id;
    QString driver = default_value(Key::ProductionDriver);
    Encryption encryption = encryption_named(default_value(Key::ProductionEncryption));
    // FreeTDS only: a section of freetds.conf (found where FreeTDS finds it: freetds_conf.h)
    // that gives the host, the port and the checking of the
    // server's certificate (`ca file`, `check certificate hostname`), which FreeTDS takes from
    // nowhere else. When set, `server` and `port` are not used, and `encryption` must be
    // Require: otherwise a server that answers "cannot encrypt" would get the login. A section
    // that turns a check off is refused when connecting.
    QString freetds_section;
    // FreeTDS without freetds_section, under Require: PEM of the authority that signs the
    // server's certificate; "" for the system's store.
    QString ca_file;
    int connect_timeout = default_number(Key::ProductionConnectTimeout); // seconds
    int query_timeout = default_number(Key::ProductionQueryTimeout);     // seconds
};

// Whether `driver` names the FreeTDS driver, whose keywords differ from Microsoft's: by its
// registered name, or by the path of its library.
inline bool is_freetds(const QString& driver) {
    return driver.contains(QStringLiteral("FreeTDS"), Qt::CaseInsensitive) ||
           driver.contains(QStringLiteral("libtdsodbc"), Qt::CaseInsensitive);
}

// The values of the settings file. The defaults of the members are taken from the settings table
// (settings_keys.cpp), which is their one home: a test loads a file without the optional keys and
// compares.
struct Settings {
    QString file; // the file these settings were read from
    StockServer stock;
    // Its own host and port; user, password and TLS settings default to those of `stock`,
    // time-outs are always those of `stock`.
    StockServer stock_mirror;
    ProductionServer production;
    // [sync] text_lookups: pass record numbers as text where that selects the same rows as the
    // number compare (index lookups instead of table scans); off passes them as numbers.
    bool text_lookups = default_on(Key::SyncTextLookups);
    // [sync] engine: batch, or per-record.
    Engine engine = engine_named(default_value(Key::SyncEngine));
    // [sync] journal_days: days a complete run journal is kept before a later run removes it.
    int journal_days = default_number(Key::SyncJournalDays);
    // [stock] lock_timeout: seconds a run waits for another copy's run on the same server to
    // end (the run lock).
    int lock_timeout = default_number(Key::StockLockTimeout);
    // [security] require_verified_tls: every link verified (stock and mirror verify-full,
    // production require, through a freetds_section with FreeTDS), or the settings are refused.
    bool require_verified_tls = default_on(Key::SecurityRequireVerifiedTls);
};

inline constexpr const char* kSettingsFileName = "actualiza_hcs.ini";

// The files looked at, in order: the program's own folder, then the per-user configuration
// folder (on Linux $XDG_CONFIG_HOME or ~/.config).
QStringList settings_candidates(const QString& program_dir);

// Reads the first existing candidate. Throws SettingsError naming the places searched when
// none exists, or naming the file and the fault when it cannot be used: unreadable, not a
// regular file, on POSIX owned by another user or open to group or others, not a valid
// settings file (ini.h), a section or key the settings table does not hold (with its line and
// the known name it is closest to), a required key missing, a number out of range, a choice
// not among the table's (names and values match exactly, in one case), a value that cannot be
// placed safely in an ODBC connection string, a mirror that would send the main account's
// password over a link that is not verified, a FreeTDS section without a certificate check, or
// a link left unverified under `[security] require_verified_tls`.
Settings load_settings(const QString& program_dir);

// Reads one given file, with the same checks. The file is opened once; the checks apply to the
// open file and the bytes read from it are the ones parsed.
Settings load_settings_file(const QString& path);

// Why `value` cannot go braced into an ODBC connection string as `[production] key`, or ""
// when it can: a `}` would end the value early and let the rest be read as further keywords.
QString odbc_value_fault(const QString& key, const QString& value);

} // namespace hcs::db
