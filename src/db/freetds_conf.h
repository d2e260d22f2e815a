#pragma once

#include "settings.h"

#include <QString>
#include <QStringList>
#include <optional>

namespace hcs::db {

// What FreeTDS takes from a freetds.conf section, with [global] filling what the section leaves
// out, as FreeTDS reads it: each run of blanks in a key is one space, keys in any case.
struct FreeTdsSection {
    QString file; // the freetds.conf that holds it
    QString ca_file;
    QString host;
    int port = 0;           // 0 when not given
    QString encryption;     // as written, lower case; "" when not given
    QString check_hostname; // `check certificate hostname`, lower case; "" when not given
};

// The freetds.conf files FreeTDS looks a section up in, in its order: $FREETDSCONF,
// $FREETDS/etc/freetds.conf, .freetds.conf in the home folder of the account (from the
// password database, as FreeTDS finds it, not $HOME), /etc/freetds/freetds.conf.
QStringList freetds_conf_files();

// The first of freetds_conf_files() that holds `section`; nullopt when none does.
std::optional<FreeTdsSection> freetds_section(const QString& section);

// Why `section` would let the production connection go unchecked under `require`: no
// `ca file`, `check certificate hostname` other than yes, `encryption` other than require; ""
// when it checks the server.
QString freetds_section_fault(const FreeTdsSection& section);

// The text of a private freetds.conf with one section, `name`, for a connection without
// freetds_section: host, port and encryption of `server`, and under `Require` the CA (`ca_file`,
// or the system's store) and the check of the name. Throws SettingsError when a value cannot be
// written in freetds.conf (a `;`, `#`, bracket or a blank at either end).
QByteArray private_freetds_conf(const QString& name, const ProductionServer& server);

// The home folder FreeTDS reads .freetds.conf from: the account's (its passwd entry, whatever
// $HOME says), %USERPROFILE% on Windows.
QString freetds_home();

// Platform code (freetds_conf_unix.cpp, freetds_conf_win.cpp): freetds_home() and
// make_dump_file_private().
//
// The TDSDUMP file, when the variable names one: FreeTDS would create it with the process's
// umask, readable by others, and write every statement and record number into it. It is made
// now, private (0600, owned by the running user, not a link), or refused with SettingsError.
void make_dump_file_private();

} // namespace hcs::db
