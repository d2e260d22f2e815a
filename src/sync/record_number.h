#pragma once

// The rules for the numbers the statements take, without Qt: the program (numbers.h) and the
// benchmark's floor client read them here. All work on the text's bytes: a byte that is no
// ASCII digit, blank or sign is refused.

#include <cstdint>
#include <optional>
#include <string_view>

namespace hcs::sync::record_number {

namespace detail {

constexpr bool all_digits(std::string_view s) {
    if (s.empty())
        return false;
    for (const char c : s)
        if (c < '0' || c > '9')
            return false;
    return true;
}

// Digits with a sign, within 64 bits.
constexpr std::optional<std::int64_t> value(std::string_view digits, bool negative) {
    // Accumulated negative, so that the smallest 64-bit number fits.
    std::int64_t n = 0;
    for (const char c : digits) {
        const int d = c - '0';
        if (n < (INT64_MIN + d) / 10)
            return std::nullopt;
        n = n * 10 - d;
    }
    if (!negative) {
        if (n == INT64_MIN)
            return std::nullopt;
        n = -n;
    }
    return n;
}

} // namespace detail

// A whole number: ASCII digits with an optional leading '-', within 64 bits.
constexpr std::optional<std::int64_t> whole(std::string_view text) {
    const bool negative = !text.empty() && text.front() == '-';
    const std::string_view digits = negative ? text.substr(1) : text;
    if (!detail::all_digits(digits))
        return std::nullopt;
    return detail::value(digits, negative);
}

// A record number as the production server's int conversion takes it: spaces before and after,
// at most one sign (+ or -) right before the digits, within 64 bits, at least one digit.
constexpr std::optional<std::int64_t> as_number(std::string_view text) {
    while (!text.empty() && text.front() == ' ')
        text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ')
        text.remove_suffix(1);
    const bool negative = !text.empty() && text.front() == '-';
    if (negative || (!text.empty() && text.front() == '+'))
        text.remove_prefix(1);
    if (!detail::all_digits(text))
        return std::nullopt;
    return detail::value(text, negative);
}

// Plain form: ASCII digits, the first not 0, at most 15 of them (exact as a number on both
// servers). A stored text in plain form equals a plain record number as a number exactly when
// the two texts are the same.
constexpr bool is_plain(std::string_view text) {
    return text.size() <= 15 && detail::all_digits(text) && text.front() != '0';
}

} // namespace hcs::sync::record_number
