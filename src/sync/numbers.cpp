/*
 * Turns QString text into UTF-8 bytes and applies the Qt-free number rules to them, keeping a
 * record number's results beside its text.
 */
#include "numbers.h"

#include "record_number.h"
#include "run_error.h"

#include <QByteArray>

namespace hcs::sync {

namespace {

std::string_view view(const QByteArray& bytes) {
    return {bytes.constData(), std::size_t(bytes.size())};
}

} // namespace

std::optional<qint64> parse_whole_number(const QString& text) {
    return record_number::whole(view(text.toUtf8()));
}

RecordNumber::RecordNumber(QString text) : text_(std::move(text)) {
    // Named so the bytes outlive both views; "007" gives number 7 but is not plain, since it
    // starts with 0.
    const QByteArray bytes = text_.toUtf8();
    number_ = record_number::as_number(view(bytes));
    plain_ = record_number::is_plain(view(bytes));
}

db::Param nhc_number(const RecordNumber& nhc) {
    if (!nhc.number())
        throw RunError(QStringLiteral("La HC \"%1\" no es un número entero").arg(nhc.text()));
    return db::Param::number(*nhc.number());
}

} // namespace hcs::sync
