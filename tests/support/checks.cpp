/*
 * Writes a QString as UTF-8 between quotes for GoogleTest's messages.
 */
#include "checks.h"

void PrintTo(const QString& s, std::ostream* os) {
    *os << '"' << s.toStdString() << '"';
}
