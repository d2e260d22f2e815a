/*
 * Turns the bytes of a settings file into a flat list of entries in line order, and throws
 * SettingsError at the first fault it meets. The text is decoded as a whole, then read line by
 * line; the name from the latest heading is carried along and stored in the entry of each key
 * below it. An entry joins the list after its checks have passed, so the list so far can serve to
 * find repeated keys.
 */
#include "ini.h"

#include "db_error.h"

#include <QStringDecoder>
#include <QStringList>

namespace hcs::db {

namespace {

[[noreturn]] void fail_line(const QString& file, qsizetype line, const QString& what) {
    throw SettingsError(
        QStringLiteral("Settings file %1: line %2: %3").arg(file).arg(line).arg(what));
}

} // namespace

// Gives the code in at least four hexadecimal digits, so a tab comes out as U+0009.
QString control_character(const QString& text) {
    for (const QChar c : text)
        if (c.unicode() < 0x20 || c.unicode() == 0x7F)
            return QStringLiteral("U+%1").arg(c.unicode(), 4, 16, QLatin1Char('0')).toUpper();
    return {};
}

QList<IniEntry> parse_ini(const QByteArray& text, const QString& file) {
    // Stateless makes a character cut off at the end of the text an error, instead of a state held
    // for a next call.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString all = utf8.decode(text);
    if (utf8.hasError())
        throw SettingsError(QStringLiteral("Settings file %1: not UTF-8 text").arg(file));
    // Left in place, a byte order mark would hide the '[' of a heading on the first line, since
    // trimmed() does not take it off.
    if (all.startsWith(u'\uFEFF'))
        all.remove(0, 1);

    QList<IniEntry> entries;
    QString section;
    const QStringList lines = all.split(u'\n');
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const qsizetype number = i + 1;
        QString line = lines[i];
        if (line.endsWith(u'\r'))
            line.chop(1);
        const QString trimmed = line.trimmed();
        if (trimmed.isEmpty() || trimmed.startsWith(u';') || trimmed.startsWith(u'#'))
            continue;
        if (trimmed.startsWith(u'[')) {
            // The size check refuses "[]". Text after the ']' is refused too, as in "[a] ; note".
            if (!trimmed.endsWith(u']') || trimmed.size() < 3)
                fail_line(file, number, QStringLiteral("not a [section] heading"));
            section = trimmed.mid(1, trimmed.size() - 2).trimmed();
            if (const QString c = control_character(section); !c.isEmpty())
                fail_line(file, number,
                          QStringLiteral("the heading holds the control character %1").arg(c));
            entries.append(IniEntry{section, {}, {}, int(number)});
            continue;
        }
        // The first '=' splits the line, so "key = a=b" gives the value "a=b".
        const qsizetype eq = line.indexOf(u'=');
        if (eq < 0)
            fail_line(file, number,
                      QStringLiteral("neither a [section], a comment nor key = value"));
        IniEntry e{section, line.left(eq).trimmed(), line.mid(eq + 1).trimmed(), int(number)};
        if (e.key.isEmpty())
            fail_line(file, number, QStringLiteral("no key before '='"));
        if (const QString c = control_character(e.key); !c.isEmpty())
            fail_line(file, number,
                      QStringLiteral("the key holds the control character %1").arg(c));
        // The value is never shown: it may be a password.
        if (const QString c = control_character(e.value); !c.isEmpty())
            fail_line(file, number,
                      QStringLiteral("the value of %1 holds the control character %2, which no "
                                     "setting may hold")
                          .arg(e.key, c));
        if (section.isEmpty())
            fail_line(file, number, QStringLiteral("%1 is outside any [section]").arg(e.key));
        // This comes after the trimming, so spaces inside the quotes stay. A value of a single '"'
        // is kept as it is, and "" becomes an empty value.
        if (e.value.size() >= 2 && e.value.startsWith(u'"') && e.value.endsWith(u'"'))
            e.value = e.value.mid(1, e.value.size() - 2);
        // Sections are compared by name, so a key repeated under a second heading of the same name
        // is found as well. Heading entries never match, because their key is empty and e.key is
        // not.
        for (const IniEntry& seen : std::as_const(entries))
            if (seen.section == e.section && seen.key == e.key)
                fail_line(file, number,
                          QStringLiteral("[%1] %2 is given twice (first on line %3)")
                              .arg(e.section, e.key)
                              .arg(seen.line));
        entries.append(std::move(e));
    }
    return entries;
}

} // namespace hcs::db
