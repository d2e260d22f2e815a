#pragma once

#include <QString>
#include <optional>

namespace hcs::sync {

// `text` as a whole number: ASCII digits with an optional leading '-', within 64 bits; no
// blanks, signs elsewhere or other digit sets. std::nullopt otherwise.
std::optional<qint64> parse_whole_number(const QString& text);

} // namespace hcs::sync
