#pragma once

#include "db/param.h"

#include <QString>
#include <optional>

// The rules of record_number.h for QString; a character outside ASCII is never a digit.

namespace hcs::sync {

// `text` as a whole number: ASCII digits with an optional leading '-', within 64 bits; no
// blanks, signs elsewhere or other digit sets. std::nullopt otherwise.
std::optional<qint64> parse_whole_number(const QString& text);

// A record number as the record list (or a run journal) gave it, read once there: every
// statement and check after that takes what it needs from this value, and none reads the text
// again.
class RecordNumber {
public:
    explicit RecordNumber(QString text);

    // The text as read, passed as text (the lookups by text, the insert, the log rows).
    const QString& text() const noexcept { return text_; }
    // The number for the statements that pass it as a number, as the production server's int
    // conversion takes it: blanks (spaces) before and after, at most one sign (+ or -) right
    // before the ASCII digits, within 64 bits, at least one digit. std::nullopt otherwise: each
    // statement that needs it as a number then fails, as the database would.
    const std::optional<qint64>& number() const noexcept { return number_; }
    // Plain form: ASCII digits, the first not 0, at most 15 of them, so that it is exact as a
    // number on both servers; number() then holds it. A stored text in plain form equals a plain
    // record number as a number exactly when the two texts are the same.
    bool plain() const noexcept { return plain_; }

private:
    QString text_;
    std::optional<qint64> number_;
    bool plain_ = false;
};

// The record number as the statements that pass it as a number bind it. Throws RunError ("La HC
// "..." no es un número entero") for one that has none: each such statement fails for it, as the
// database would.
db::Param nhc_number(const RecordNumber& nhc);

} // namespace hcs::sync
