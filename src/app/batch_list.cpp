/*
 * Builds the starting text from a number range plus a short tail, and splits text for the two
 * readers, which share lines_of and so agree on what a line is.
 */
#include "batch_list.h"

#include <QStringList>
#include <algorithm>
#include <array>

namespace hcs::app {

namespace {

constexpr int kFirst = 1789;
constexpr int kLast = 1931;
constexpr std::array kLeftOut{1798, 1809, 1836, 1887};
constexpr std::array kAfter{1941, 1961, 1967};

QStringList lines_of(const QString& text) {
    QStringList lines = text.split(u'\n');
    // split() returns at least one element, so last() is valid even for empty text. "a\n" splits
    // into "a" and "" and leaves one line.
    if (lines.last().isEmpty())
        lines.removeLast(); // the box's empty last line after a final line break
    return lines;
}

} // namespace

QString initial_batch_list() {
    QStringList lines;
    for (int lote = kFirst; lote <= kLast; ++lote)
        if (std::find(kLeftOut.begin(), kLeftOut.end(), lote) == kLeftOut.end())
            lines << QStringLiteral("%1").arg(lote, 4, 10, QChar(u'0'));
    for (int lote : kAfter)
        lines << QStringLiteral("%1").arg(lote, 4, 10, QChar(u'0'));
    return lines.join(u'\n');
}

int text_line_count(const QString& text) {
    return static_cast<int>(lines_of(text).size());
}

QString text_line(const QString& text, int n) {
    // value() gives an empty string for a negative or too large n, so no range check is needed.
    return lines_of(text).value(n);
}

} // namespace hcs::app
