#pragma once

#include <QString>

namespace hcs::log {

// Whether `c` is a character that may change what a terminal, a log viewer or a box shows
// around it rather than show itself: the C0 controls (U+0000 to U+001F), DEL (U+007F), the C1
// controls (U+0080 to U+009F; U+009B is a terminal's CSI), the bidirectional marks, embeddings,
// overrides and isolates (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069) and the
// line and paragraph separators (U+2028, U+2029).
bool is_unprintable(char16_t c);

// `text` with every is_unprintable() character escaped: below U+0100 as \xHH, the others as
// \uHHHH (lower-case hex digits). The one form every text from outside (an argument, a server's
// message, a record number, a settings value, a journal's content) takes before it reaches
// stderr, stdout or a box, so that no terminal escape, reordering or false line gets there.
QString printable(const QString& text);

// `text` between double quotes, '"' and '\\' escaped with a backslash and the rest as
// printable(): a value on one line that cannot end its quotes early.
QString quoted(const QString& text);

} // namespace hcs::log
