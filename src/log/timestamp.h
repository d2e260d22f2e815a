#pragma once

#include <QDateTime>
#include <QString>

namespace hcs::log {

// The timestamp text the program stores wherever it records a moment: year-month-day
// hour:minute:second of `fecha` as given (local time), each number in decimal without leading
// zeros; milliseconds are dropped, never rounded. Independent of regional settings; reads no
// clock. An invalid `fecha` gives "".
QString tdatetimetosqldate(const QDateTime& fecha);

} // namespace hcs::log
