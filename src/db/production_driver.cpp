/*
 * Matches a trimmed driver name against a constant table, whose rows outlive every caller.
 */
#include "production_driver.h"

#include <iterator>

namespace hcs::db {

const MicrosoftDriver& microsoft_driver(const QString& driver) {
    for (const MicrosoftDriver& d : kMicrosoftDrivers)
        if (driver.trimmed().compare(QLatin1StringView(d.name), Qt::CaseInsensitive) == 0)
            return d;
    // Depends on table order: the newest driver must stay last.
    return *std::prev(std::end(kMicrosoftDrivers));
}

} // namespace hcs::db
