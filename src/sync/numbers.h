#pragma once

#include <QString>
#include <optional>

// The rules of record_number.h for QString; a character outside ASCII is never a digit.

namespace hcs::sync {

// `text` as a whole number: ASCII digits with an optional leading '-', within 64 bits; no
// blanks, signs elsewhere or other digit sets. std::nullopt otherwise.
std::optional<qint64> parse_whole_number(const QString& text);

// A record number as the production server's int conversion takes it, for the statements that
// pass it as a number: blanks (spaces) before and after, at most one sign (+ or -) right
// before the ASCII digits, within 64 bits. At least one digit: an empty or blank text is
// refused. std::nullopt otherwise.
std::optional<qint64> parse_record_number(const QString& text);

// Whether `nhc` is a record number in plain form: ASCII digits, the first not 0, at most 15 of
// them, so that it is exact as a number on both servers. A stored text in plain form equals a
// plain record number as a number exactly when the two texts are the same.
bool is_plain_record_number(const QString& nhc);

} // namespace hcs::sync
