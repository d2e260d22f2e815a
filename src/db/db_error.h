#pragma once

#include "db/error.h"

namespace hcs::db {

// Raised by every operation of the database layer that fails on a database: the client
// library's message, or the layer's own text for a query object used in a way the database
// cannot serve (no result, no such column, a parameter count that does not fit).
class DbError : public Error {
public:
    explicit DbError(const QString& message) : Error(message, Kind::Statement) {}
};

// The settings file is missing, unreadable, unsafe or incomplete, or a setting cannot be
// passed to a server. The message names the file (or the places searched) and what is wrong.
class SettingsError : public Error {
public:
    explicit SettingsError(const QString& message) : Error(message, Kind::Settings) {}
};

} // namespace hcs::db
