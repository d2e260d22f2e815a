#pragma once

#include <QString>
#include <QStringList>

namespace hcs::db {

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
};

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
    Encryption encryption = Encryption::Off;
    int connect_timeout = 15; // seconds
    int query_timeout = 60;   // seconds
};

struct Settings {
    QString file; // the file these settings were read from
    StockServer stock;
    StockServer stock_mirror; // user, password and time-outs as `stock`
    ProductionServer production;
};

inline constexpr const char* kSettingsFileName = "actualiza_hcs.ini";

// The files looked at, in order: the program's own folder, then the per-user configuration
// folder (on Linux $XDG_CONFIG_HOME or ~/.config).
QStringList settings_candidates(const QString& program_dir);

// Reads the first existing candidate. Throws SettingsError naming the places searched when
// none exists, or naming the file and the fault when it cannot be used: unreadable, readable
// by group or others on POSIX while it holds a password, a required key missing, a number out
// of range, or a value that cannot be placed safely in an ODBC connection string.
Settings load_settings(const QString& program_dir);

// Reads one given file, with the same checks.
Settings load_settings_file(const QString& path);

} // namespace hcs::db
