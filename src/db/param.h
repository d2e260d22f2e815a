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
    static Param text(QString value) { return Param(std::move(value), false); }
    // A text compared with a varchar (not nvarchar) column of the production server: it goes as
    // varchar, so the server compares it with the column as it stands and an index on the
    // column serves the compare. Only for texts of the column's code page (record numbers).
    // The stock server takes it as any text.
    static Param varchar(QString value) { return Param(std::move(value), true); }

    bool is_number() const noexcept { return std::holds_alternative<std::int64_t>(value_); }
    bool is_varchar() const noexcept { return varchar_; }
    std::int64_t as_number() const { return std::get<std::int64_t>(value_); }
    const QString& as_text() const { return std::get<QString>(value_); }

private:
    explicit Param(std::int64_t v) : value_(v) {}
    Param(QString v, bool varchar) : value_(std::move(v)), varchar_(varchar) {}
    std::variant<std::int64_t, QString> value_;
    bool varchar_ = false;
};

} // namespace hcs::db
