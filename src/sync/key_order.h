#pragma once

// The ORDER BY of a lookup whose first row is read, made from the key a server's catalog shows,
// without Qt: the program (record_update.cpp) and the benchmark's floor client make it here.

#include <string>

namespace hcs::sync::key_order {

// Adds key column `name` to `order`: `order_by` (" ORDER BY ") before the first part, ", "
// before the others; the name between `open` and `close`, a `close` inside it doubled; " DESC"
// for a descending part.
inline void add(std::string& order, const char* order_by, std::string name, char open, char close,
                bool descending) {
    for (std::size_t at = name.find(close); at != std::string::npos; at = name.find(close, at + 2))
        name.insert(at, 1, close);
    order += order.empty() ? order_by : ", ";
    order += open + name + close;
    if (descending)
        order += " DESC";
}

} // namespace hcs::sync::key_order
