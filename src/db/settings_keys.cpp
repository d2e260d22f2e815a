/*
 * Holds the constant table that describes the keys of the settings file and answers questions
 * about it: a row by id or by section and name, a default as text, number or switch, and the
 * wording for the help output. Lookup by id uses the id as an array index, which a compile-time
 * check of the row order backs. Typed defaults go through the text default, and the help is built
 * from the same rows, so a change to a row reaches both. A separate edit-distance search suggests
 * a known name for a mistyped one. Nothing here changes at run time, so the functions need no
 * order of calls.
 */
#include "settings_keys.h"

#include "production_driver.h"

#include <algorithm>
#include <vector>

namespace hcs::db {

namespace {

constexpr int kMaxTimeout = 86400; // seconds; a day is more than any server needs
// The largest number a 16-bit TCP port can hold; the port rows start at 1, which leaves out 0.
constexpr int kMaxPort = 65535;

using T = KeyType;
using D = KeyDefault;
using K = Key;

// clang-format off
constexpr SettingKey kKeys[] = {
    {K::StockHost, "stock", "host", T::Text, D::Required, "", 0, 0, "",
     "stock database server (MariaDB/MySQL), database Norvelo, reached over TCP"},
    {K::StockPort, "stock", "port", T::Number, D::Value, "3306", 1, kMaxPort, "", "TCP port"},
    {K::StockUser, "stock", "user", T::Text, D::Required, "", 0, 0, "",
     "the account (grants: docs/security.md)"},
    {K::StockPassword, "stock", "password", T::Secret, D::Required, "", 0, 0, "", "the account's password"},
    {K::StockConnectTimeout, "stock", "connect_timeout", T::Number, D::Value, "15", 1, kMaxTimeout, "",
     "seconds to wait for the server when connecting"},
    {K::StockReadTimeout, "stock", "read_timeout", T::Number, D::Value, "60", 1, kMaxTimeout, "",
     "seconds a statement may wait for the server's answer"},
    {K::StockWriteTimeout, "stock", "write_timeout", T::Number, D::Value, "60", 1, kMaxTimeout, "",
     "seconds a statement may wait to be sent"},
    {K::StockLockTimeout, "stock", "lock_timeout", T::Number, D::Value, "300", 0, kMaxTimeout, "",
     "seconds a run waits for another copy's run (0: does not wait)"},
    {K::StockTls, "stock", "tls", T::Choice, D::Value, "prefer", 0, 0, "off|prefer|require|verify-full",
     "TLS; only verify-full stops an active attacker (README, Security)"},
    {K::StockCaFile, "stock", "ca_file", T::Path, D::None, "", 0, 0, "",
     "PEM file of the certificate authority, for verify-full"},
    {K::StockCertFile, "stock", "cert_file", T::Path, D::None, "", 0, 0, "", "PEM client certificate"},
    {K::StockKeyFile, "stock", "key_file", T::Path, D::None, "", 0, 0, "", "PEM private key of cert_file"},

    {K::MirrorHost, "stock_mirror", "host", T::Text, D::Required, "", 0, 0, "",
     "the second stock server, which must be reachable at start"},
    {K::MirrorPort, "stock_mirror", "port", T::Number, D::Value, "3306", 1, kMaxPort, "", "TCP port"},
    {K::MirrorUser, "stock_mirror", "user", T::Text, D::Inherit, "", 0, 0, "",
     "its own account; [stock]'s only with tls = verify-full"},
    {K::MirrorPassword, "stock_mirror", "password", T::Secret, D::Inherit, "", 0, 0, "", "its account's password"},
    {K::MirrorTls, "stock_mirror", "tls", T::Choice, D::Inherit, "", 0, 0, "off|prefer|require|verify-full",
     "TLS, as in [stock]"},
    {K::MirrorCaFile, "stock_mirror", "ca_file", T::Path, D::Inherit, "", 0, 0, "", "as in [stock]"},
    {K::MirrorCertFile, "stock_mirror", "cert_file", T::Path, D::Inherit, "", 0, 0, "", "as in [stock]"},
    {K::MirrorKeyFile, "stock_mirror", "key_file", T::Path, D::Inherit, "", 0, 0, "", "as in [stock]"},

    {K::ProductionServer, "production", "server", T::Text, D::Required, "", 0, 0, "",
     "SQL Server host (not used with freetds_section)"},
    {K::ProductionPort, "production", "port", T::Number, D::Value, "1433", 1, kMaxPort, "", "TCP port"},
    {K::ProductionUser, "production", "user", T::Text, D::Required, "", 0, 0, "",
     "SQL Server login that reads PRODUCCIONNORVELO"},
    {K::ProductionPassword, "production", "password", T::Secret, D::Required, "", 0, 0, "", "the login's password"},
    {K::ProductionCatalog, "production", "catalog", T::Text, D::Required, "", 0, 0, "",
     "initial database of the login, which it must be allowed to open"},
    {K::ProductionWorkstationId, "production", "workstation_id", T::Text, D::HostName, "", 0, 0, "",
     "the workstation name reported to the server"},
    {K::ProductionDriver, "production", "driver", T::Text, D::Value, kDefaultProductionDriver, 0, 0, "",
     kProductionDriverHelp},
    {K::ProductionEncryption, "production", "encryption", T::Choice, D::Value, "request", 0, 0,
     "off|request|require|require-unverified",
     "encryption; only require (which checks the certificate) keeps the login from an attacker"},
    {K::ProductionFreetdsSection, "production", "freetds_section", T::Text, D::None, "", 0, 0, "",
     "FreeTDS only: the freetds.conf section (with ca file) to use; needs encryption = require"},
    {K::ProductionCaFile, "production", "ca_file", T::Text, D::None, "", 0, 0, "",
     "FreeTDS only: PEM of the CA that signs the server's certificate (require; default: the system's)"},
    {K::ProductionConnectTimeout, "production", "connect_timeout", T::Number, D::Value, "15", 1, kMaxTimeout, "",
     "seconds to wait for the server when connecting"},
    {K::ProductionQueryTimeout, "production", "query_timeout", T::Number, D::Value, "60", 1, kMaxTimeout, "",
     "seconds a statement may run"},

    {K::SyncTextLookups, "sync", "text_lookups", T::Choice, D::Value, "on", 0, 0, "off|on",
     "off passes every record number as a number (docs/record-numbers.md)"},
    {K::SyncJournalDays, "sync", "journal_days", T::Number, D::Value, "30", 0, 36500, "",
     "days a complete run journal is kept before a later run removes it"},
    {K::SyncEngine, "sync", "engine", T::Choice, D::Value, "batch", 0, 0, "batch|per-record",
     "per-record sends each record's statements on their own (README: Records in chunks)"},

    {K::SecurityRequireVerifiedTls, "security", "require_verified_tls", T::Choice, D::Value, "off", 0, 0, "off|on",
     "on refuses settings that leave any link unverified: tls = verify-full, encryption = require"},
};
// clang-format on

// The table is indexed by id.
constexpr bool ids_in_order() {
    // Compares each row's id with its position. With StockPort and StockUser swapped, position 1
    // would hold id 2 and the build would stop, where otherwise each lookup would quietly return
    // the other's row.
    int i = 0;
    for (const SettingKey& row : kKeys)
        if (static_cast<int>(row.id) != i++)
            return false;
    return true;
}
static_assert(ids_in_order(), "kKeys must list the keys in the order of enum Key");

// Optimal string alignment distance: insertions, deletions, changes and swaps of neighbours.
int distance(const QString& a, const QString& b) {
    const qsizetype n = a.size();
    const qsizetype m = b.size();
    // d[i][j] is the distance between the first i letters of a and the first j of b. The extra row
    // and column stand for the empty prefix, so an empty string needs no case of its own.
    std::vector<std::vector<int>> d(static_cast<std::size_t>(n + 1),
                                    std::vector<int>(static_cast<std::size_t>(m + 1)));
    // Reaching the empty prefix from i letters takes i deletions.
    for (qsizetype i = 0; i <= n; ++i)
        d[i][0] = static_cast<int>(i);
    // Building j letters from nothing takes j insertions.
    for (qsizetype j = 0; j <= m; ++j)
        d[0][j] = static_cast<int>(j);
    // Row by row, left to right: the cells above, to the left and diagonally before must be final
    // when a cell reads them.
    for (qsizetype i = 1; i <= n; ++i)
        for (qsizetype j = 1; j <= m; ++j) {
            // Letters are compared exactly, so case counts here; the caller lowers it first where
            // it should not.
            const int cost = a[i - 1] == b[j - 1] ? 0 : 1;
            // The cheapest of dropping a letter of a, adding a letter of b, and keeping or
            // changing the current one.
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            // Two neighbours swapped cost 1 instead of two changes: for "hots" and "host", d[4][4]
            // becomes d[2][2] + 1 = 1. The tests on i and j keep the indexes from going below 0.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[n][m];
}

} // namespace

// The view points into the static table, so it and its rows stay valid for the whole run.
std::span<const SettingKey> settings_keys() {
    return kKeys;
}

// There is no range check: id must be one of the enumerators. Key::StockUser is 2 and so gives the
// third row.
const SettingKey& setting(Key id) {
    return kKeys[static_cast<std::size_t>(id)];
}

QString default_value(Key id) {
    const SettingKey& row = setting(id);
    // The kind of default decides, not the fallback field, so a required or inherited key gives a
    // null string.
    return row.need == KeyDefault::Value ? QString::fromLatin1(row.fallback) : QString();
}

int default_number(Key id) {
    // toInt() gives 0 for text that is not a number, so a key without a default of its own also
    // reads as 0; for StockLockTimeout it gives 300.
    return default_value(id).toInt();
}

bool default_on(Key id) {
    // Anything but exactly "on" counts as off, including a key that has no default of its own.
    return default_value(id) == QLatin1StringView("on");
}

QStringList settings_sections() {
    // A section is added when its first row is met, which keeps the table's order and lists each
    // one once.
    QStringList sections;
    for (const SettingKey& row : kKeys)
        if (!sections.contains(QLatin1StringView(row.section)))
            sections << QString::fromLatin1(row.section);
    return sections;
}

const SettingKey* find_setting(const QString& section, const QString& key) {
    // Both names must match, because a key such as "host" occurs in more than one section. The
    // comparison is case-sensitive, and the returned pointer is into the static table, so the
    // caller must not free it.
    for (const SettingKey& row : kKeys)
        if (section == QLatin1StringView(row.section) && key == QLatin1StringView(row.key))
            return &row;
    return nullptr;
}

QStringList choices_of(const SettingKey& row) {
    // Skipping empty parts makes a row without choices give an empty list instead of a list with
    // one empty choice.
    return QString::fromLatin1(row.choices).split(u'|', Qt::SkipEmptyParts);
}

QString default_text(const SettingKey& row) {
    // Without a default label, a compiler that warns about unhandled enumerators can point here
    // when a new kind is added.
    switch (row.need) {
    case KeyDefault::Required:
        return QStringLiteral("required");
    case KeyDefault::None:
        return QStringLiteral("none");
    case KeyDefault::Inherit:
        return QStringLiteral("that of [stock]");
    case KeyDefault::HostName:
        return QStringLiteral("host name");
    case KeyDefault::Value:
        break;
    }
    return QString::fromLatin1(row.fallback);
}

QString closest_name(const QString& name, const QStringList& known) {
    QString best;
    // Starting at 3 with a strict comparison accepts a distance of 2 at most, and the first of
    // equally near names wins.
    int best_distance = 3;
    for (const QString& candidate : known) {
        // A difference in case alone ends the search at once, whatever was found before.
        if (candidate.compare(name, Qt::CaseInsensitive) == 0)
            return candidate;
        // Only the typed name is lowered, so the known names are expected in lower case. The limit
        // below grows with the candidate: "port" gives max(2, 2) = 2 and allows one error, while
        // "password" gives 4, so the limit of two errors applies and "paswrod" still finds it.
        const int d = distance(name.toLower(), candidate);
        // A short name is near only when one letter differs, so that "ab" suggests nothing.
        if (d < best_distance && d < std::max<qsizetype>(2, candidate.size() / 2)) {
            best_distance = d;
            best = candidate;
        }
    }
    return best;
}

QString default_and_values(const SettingKey& row) {
    const QString what = default_text(row);
    if (row.type == KeyType::Choice)
        return QStringLiteral("%1; one of %2").arg(what, choices_of(row).join(u'|'));
    // The range is added only where the row has a default of its own: the production port reads
    // "1433; 1 to 65535".
    if (row.type == KeyType::Number && row.need == KeyDefault::Value)
        return QStringLiteral("%1; %2 to %3").arg(what).arg(row.low).arg(row.high);
    return what;
}

QString settings_help() {
    QString text;
    QString section;
    for (const SettingKey& row : kKeys) {
        // A heading is printed when the section differs from the previous row's, so rows of one
        // section must stay together in the table or its heading would appear twice.
        if (section != QLatin1StringView(row.section)) {
            section = QString::fromLatin1(row.section);
            text += QStringLiteral("  [%1]\n").arg(section);
        }
        // One arg() call with all three texts fills the markers in a single pass, so a percent
        // sign and digit inside a help text would not be taken for a marker.
        text += QStringLiteral("    %1 (%2): %3\n")
                    .arg(QLatin1StringView(row.key), default_and_values(row),
                         QLatin1StringView(row.help));
    }
    return text;
}

} // namespace hcs::db
