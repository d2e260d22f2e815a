#pragma once

#include <QString>
#include <stdexcept>

namespace hcs::db {

// Raised by every operation of the database layer that fails. The message is the text a
// person may be shown: the database layer's own message, or one of ours. It never holds a
// password or a connection string.
class DbError : public std::runtime_error {
public:
    explicit DbError(const QString& message)
        : std::runtime_error(message.toStdString()), message_(message) {}
    const QString& message() const noexcept { return message_; }

private:
    QString message_;
};

// The settings file is missing, unreadable, unsafe or incomplete. The message names the file
// (or the places searched) and what is wrong with it.
class SettingsError : public DbError {
public:
    using DbError::DbError;
};

} // namespace hcs::db
