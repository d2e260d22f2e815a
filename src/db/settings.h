#pragma once

#include <QString>
#include <QStringList>

namespace hcs::db {

// How a stock connection uses TLS. `Prefer` encrypts whenever the server offers TLS and
// otherwise goes on in clear; `Require` fails against a server without TLS; `VerifyCa` also
// checks the server's certificate against `ca_file`, and `VerifyFull` also checks that the
// certificate names the host connected to. Neither `Off`, `Prefer` nor `Require` proves who the
// server is.
enum class StockTls { Off, Prefer, Require, VerifyCa, VerifyFull };

// A MariaDB/MySQL server of the stock database. The database is always `Norvelo`.
struct StockServer {
    QString host;
    int port = 3306;
    QString user;
    QString password;
    int connect_timeout = 15; // seconds
    int read_timeout = 60;    // seconds; a server that stops answering fails the statement
    int write_timeout = 60;   // seconds
    // Seconds a run waits for another copy's run on the same server to end (the run lock).
    int lock_timeout = 300;
    StockTls tls = StockTls::Prefer;
    QString ca_file;   // PEM; required by the verify modes
    QString cert_file; // PEM client certificate, optional; needs `key_file`
    QString key_file;  // PEM private key of `cert_file`
};

// Encryption of the production connection. `Request` encrypts at least the login (which carries
// the password) whenever the server can, and everything when the server asks for it; `Require`
// encrypts everything or fails; `Off` sends everything in clear, the login only obfuscated.
enum class Encryption { Off, Request, Require };

// The SQL Server of the production database, reached through ODBC.
struct ProductionServer {
    QString server;
    int port = 1433;
    QString user;
    QString password;
    QString catalog;
    QString workstation_id;
    QString driver = QStringLiteral("FreeTDS");
    Encryption encryption = Encryption::Request;
    // FreeTDS only: a section of freetds.conf (found by FreeTDS: $FREETDSCONF, ~/.freetds.conf,
    // /etc/freetds/freetds.conf) that gives the host, the port and the checking of the
    // server's certificate (`ca file`, `check certificate hostname`), which FreeTDS takes from
    // nowhere else. When set, `server` and `port` are not used, and `encryption` must be
    // Require: otherwise a server that answers "cannot encrypt" would get the login.
    QString freetds_section;
    int connect_timeout = 15; // seconds
    int query_timeout = 60;   // seconds
};

// Whether `driver` names the FreeTDS driver, whose keywords differ from Microsoft's.
inline bool is_freetds(const QString& driver) {
    return driver.contains(QStringLiteral("FreeTDS"), Qt::CaseInsensitive);
}

struct Settings {
    QString file; // the file these settings were read from
    StockServer stock;
    // Its own host and port; user, password and TLS settings default to those of `stock`,
    // time-outs are always those of `stock`.
    StockServer stock_mirror;
    ProductionServer production;
    // [sync] text_lookups: pass record numbers as text where that selects the same rows as the
    // number compare (index lookups instead of table scans); off passes them as numbers.
    bool text_lookups = true;
    // [sync] journal_days: days a complete run journal is kept before a later run removes it.
    int journal_days = 30;
};

inline constexpr const char* kSettingsFileName = "actualiza_hcs.ini";

// The files looked at, in order: the program's own folder, then the per-user configuration
// folder (on Linux $XDG_CONFIG_HOME or ~/.config).
QStringList settings_candidates(const QString& program_dir);

// Reads the first existing candidate. Throws SettingsError naming the places searched when
// none exists, or naming the file and the fault when it cannot be used: unreadable, not a
// regular file, on POSIX owned by another user or open to group or others, not a valid
// settings file, a required key missing, a number out of range, a value that cannot be placed
// safely in an ODBC connection string, or a `driver` path that others could have changed.
Settings load_settings(const QString& program_dir);

// Reads one given file, with the same checks. The file is opened once; the checks apply to the
// open file and the bytes read from it are the ones parsed.
Settings load_settings_file(const QString& path);

// The settings file's syntax, parsed from `text`:
//   [group]          starts a group
//   key = value      the value is the rest of the line, without the spaces around it, taken
//                    literally: no escapes, ; and # inside it are part of it
//   "value"          one pair of double quotes around the whole value is removed, keeping any
//                    spaces inside; nothing else is special
//   ; or # first     a comment line
// Throws SettingsError (with `file` in its text) for a line of no such form, a key outside a
// group, a key given twice in a group, or text that is not UTF-8.
struct IniEntry {
    QString group;
    QString key;
    QString value;
};
QList<IniEntry> parse_ini(const QByteArray& text, const QString& file);

// Why `value` cannot go braced into an ODBC connection string as `[production] key`, or ""
// when it can: a `}` would end the value early and let the rest be read as further keywords.
QString odbc_value_fault(const QString& key, const QString& value);

} // namespace hcs::db
