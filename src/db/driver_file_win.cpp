/*
 * Answers every lookup of a driver library with an empty string.
 */
#include "driver_file.h"

namespace hcs::db {

QString driver_library(const QString&) {
    return {};
}

} // namespace hcs::db
