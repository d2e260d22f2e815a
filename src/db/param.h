#pragma once

#include <QString>
#include <cstdint>
#include <variant>

namespace hcs::db {

// One bound value of a statement. A number is compared or written as a number, a text as text;
// the statement text itself never carries a value.
class Param {
public:
    static Param number(std::int64_t value) { return Param(value); }
    static Param text(QString value) { return Param(std::move(value)); }

    bool is_number() const noexcept { return std::holds_alternative<std::int64_t>(value_); }
    std::int64_t as_number() const { return std::get<std::int64_t>(value_); }
    const QString& as_text() const { return std::get<QString>(value_); }

private:
    explicit Param(std::int64_t v) : value_(v) {}
    explicit Param(QString v) : value_(std::move(v)) {}
    std::variant<std::int64_t, QString> value_;
};

} // namespace hcs::db
