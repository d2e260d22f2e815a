#pragma once

#include <QString>
#include <QStringList>
#include <span>

namespace hcs::db {

// What a key's value may be.
enum class KeyType {
    Text,   // any text without control characters
    Secret, // as Text; never shown in a message
    Path,   // a file's path
    Number, // a whole number from `low` to `high`
    Choice, // one of `choices`, exactly
};

// Where a key's value comes from when the file leaves it out or empty.
enum class KeyDefault {
    Required, // the file must give it
    Value,    // `fallback`
    None,     // nothing: the feature is not used
    Inherit,  // the value of the same key in [stock]
    HostName, // this machine's host name
};

// A key of the settings file, as code names it: the row of the table below with this id. The
// order is the table's (the file's).
enum class Key {
    StockHost,
    StockPort,
    StockUser,
    StockPassword,
    StockConnectTimeout,
    StockReadTimeout,
    StockWriteTimeout,
    StockLockTimeout,
    StockTls,
    StockCaFile,
    StockCertFile,
    StockKeyFile,
    MirrorHost,
    MirrorPort,
    MirrorUser,
    MirrorPassword,
    MirrorTls,
    MirrorCaFile,
    MirrorCertFile,
    MirrorKeyFile,
    ProductionServer,
    ProductionPort,
    ProductionUser,
    ProductionPassword,
    ProductionCatalog,
    ProductionWorkstationId,
    ProductionDriver,
    ProductionEncryption,
    ProductionFreetdsSection,
    ProductionCaFile,
    ProductionConnectTimeout,
    ProductionQueryTimeout,
    SyncTextLookups,
    SyncJournalDays,
    SyncEngine,
    SecurityRequireVerifiedTls,
};

// One key of the settings file. This table is the one home of the keys: the parser refuses any
// key it does not hold, takes each key's range, choices and default from it, and --help,
// README.md's settings table and actualiza_hcs.ini.example are rendered from or checked
// against it (tests/db/settings_test.cpp).
struct SettingKey {
    Key id;
    const char* section;
    const char* key;
    KeyType type;
    KeyDefault need;
    const char* fallback = ""; // KeyDefault::Value: the default as written in a file
    int low = 0;               // KeyType::Number
    int high = 0;
    const char* choices = ""; // KeyType::Choice: the accepted values, separated by '|'
    const char* help = "";    // one line
};

// Every key, grouped by section in the order of the file.
std::span<const SettingKey> settings_keys();

// The row of `id`.
const SettingKey& setting(Key id);

// The default of `id` as written in a file (KeyDefault::Value), "" for a key without one.
QString default_value(Key id);

// The default of the number key `id`.
int default_number(Key id);

// Whether the default of the off|on key `id` is on.
bool default_on(Key id);

// The sections, in the order of the file.
QStringList settings_sections();

// The row of `section`/`key`, matched exactly; nullptr when there is none.
const SettingKey* find_setting(const QString& section, const QString& key);

// `row`'s accepted values, for KeyType::Choice.
QStringList choices_of(const SettingKey& row);

// The default as an operator reads it: "required", "none", "that of [stock]", "host name", or
// the value.
QString default_text(const SettingKey& row);

// The known name closest to `name` among `known` when it is near enough to be a typo (the same
// letters in another case, or at most two letters added, dropped, changed or swapped), else "".
QString closest_name(const QString& name, const QStringList& known);

// The default and the accepted values as --help and the manual page give them: "prefer; one
// of off|prefer|require|verify-full", "15; 1 to 86400", "required".
QString default_and_values(const SettingKey& row);

// The settings part of --help: one line per key, by section, with its default.
QString settings_help();

} // namespace hcs::db
