#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

namespace hcs::db {

// The settings file's syntax, parsed from `text`:
//   [section]        starts a section
//   key = value      the value is the rest of the line, without the spaces around it, taken
//                    literally: no escapes, ; and # inside it are part of it
//   "value"          one pair of double quotes around the whole value is removed, keeping any
//                    spaces inside; nothing else is special
//   ; or # first     a comment line
// Names are kept as written: matching them is the schema's business (settings_keys.h). Each
// heading also gives an entry of its own, with an empty key and value, so that a section
// without keys (a misspelt one, say) is seen too.
// Throws SettingsError (with `file` and the line number in its text) for a line of no such
// form, a key outside a section, a key given twice in a section, a heading, key or value with
// a control character (U+0000 to U+001F, U+007F: a NUL would cut an ODBC connection string or
// a password short), or text that is not UTF-8.
struct IniEntry {
    QString section;
    QString key;
    QString value;
    int line = 0; // 1-based
};
QList<IniEntry> parse_ini(const QByteArray& text, const QString& file);

// The first control character of `text` as U+XXXX, or "" when it has none.
QString control_character(const QString& text);

} // namespace hcs::db
