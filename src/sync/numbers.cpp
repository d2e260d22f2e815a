#include "numbers.h"

namespace hcs::sync {

namespace {

bool all_digits(QStringView text) {
    for (const QChar c : text)
        if (c < u'0' || c > u'9')
            return false;
    return !text.isEmpty();
}

} // namespace

std::optional<qint64> parse_whole_number(const QString& text) {
    const qsizetype start = text.startsWith(u'-') ? 1 : 0;
    if (!all_digits(QStringView(text).mid(start)))
        return std::nullopt;
    bool ok = false;
    const qint64 n = text.toLongLong(&ok);
    return ok ? std::optional<qint64>(n) : std::nullopt;
}

std::optional<qint64> parse_record_number(const QString& text) {
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && text[begin] == u' ')
        ++begin;
    while (end > begin && text[end - 1] == u' ')
        --end;
    QStringView core = QStringView(text).mid(begin, end - begin);
    const bool negative = core.startsWith(u'-');
    if (negative || core.startsWith(u'+'))
        core = core.mid(1);
    if (!all_digits(core))
        return std::nullopt;
    bool ok = false;
    const qint64 n = (negative ? u'-' + core.toString() : core.toString()).toLongLong(&ok);
    return ok ? std::optional<qint64>(n) : std::nullopt;
}

bool is_plain_record_number(const QString& nhc) {
    constexpr qsizetype kMaxDigits = 15;
    return nhc.size() <= kMaxDigits && all_digits(nhc) && nhc.front() != u'0';
}

} // namespace hcs::sync
