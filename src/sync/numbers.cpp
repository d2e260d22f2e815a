#include "numbers.h"

#include "record_number.h"

#include <QByteArray>

namespace hcs::sync {

std::optional<qint64> parse_whole_number(const QString& text) {
    const QByteArray bytes = text.toUtf8();
    return record_number::whole(std::string_view(bytes.constData(), std::size_t(bytes.size())));
}

std::optional<qint64> parse_record_number(const QString& text) {
    const QByteArray bytes = text.toUtf8();
    return record_number::as_number(std::string_view(bytes.constData(), std::size_t(bytes.size())));
}

bool is_plain_record_number(const QString& nhc) {
    const QByteArray bytes = nhc.toUtf8();
    return record_number::is_plain(std::string_view(bytes.constData(), std::size_t(bytes.size())));
}

} // namespace hcs::sync
