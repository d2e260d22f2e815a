/*
 * Builds the text number by number from the date and time parts, so 5 March 2024 at 09:07:03 gives
 * "2024-3-5 9:7:3".
 */
#include "timestamp.h"

namespace hcs::log {

QString tdatetimetosqldate(const QDateTime& fecha) {
    if (!fecha.isValid())
        return {};
    const QDate d = fecha.date();
    const QTime t = fecha.time();
    // QString::number is locale-independent; no padding by construction.
    return QString::number(d.year()) + u'-' + QString::number(d.month()) + u'-' +
           QString::number(d.day()) + u' ' + QString::number(t.hour()) + u':' +
           QString::number(t.minute()) + u':' + QString::number(t.second());
}

} // namespace hcs::log
