/*
 * Rewrites text one UTF-16 unit at a time through a shared test and escaper; surrogate pairs match
 * no tested range and pass unchanged.
 */
#include "printable.h"

namespace hcs::log {

namespace {

void escape(QString& out, char16_t c) {
    // Zero padding fixes the width, so a digit that follows stays separate: U+0007 gives \x07.
    if (c < 0x100)
        out += QStringLiteral("\\x%1").arg(unsigned(c), 2, 16, QChar(u'0'));
    else
        out += QStringLiteral("\\u%1").arg(unsigned(c), 4, 16, QChar(u'0'));
}

} // namespace

bool is_unprintable(char16_t c) {
    return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x061c || c == 0x200e || c == 0x200f ||
           (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069) || c == 0x2028 ||
           c == 0x2029;
}

QString printable(const QString& text) {
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        // A backslash already in the text stays single, so this form cannot be decoded back.
        if (is_unprintable(c.unicode()))
            escape(out, c.unicode());
        else
            out += c;
    }
    return out;
}

QString quoted(const QString& text) {
    QString out = QStringLiteral("\"");
    for (const QChar c : text) {
        // Doubling the backslash keeps a literal \x07 in the text distinct from an escaped U+0007.
        if (c == u'"' || c == u'\\')
            out += u'\\' + QString(c);
        else if (is_unprintable(c.unicode()))
            escape(out, c.unicode());
        else
            out += c;
    }
    return out + u'"';
}

} // namespace hcs::log
