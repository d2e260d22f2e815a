#pragma once

// The ORDER BY of a lookup whose first row is read, and the key a stock table's rows are updated
// by, made from the keys a server's catalog shows, without Qt: the program (record_update.cpp)
// and the benchmark's floor client make them here.

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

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

// One column of a unique index of a stock table, as the catalog shows it (stock_sql.h,
// kTableKeySql). The catalog shows an index only when the account may read all of its columns.
struct UniquePart {
    std::string index;
    std::string column;
    bool descending = false;
    bool nullable = false;
    std::string type; // DATA_TYPE, lower case
};

// What a run does with a stock table's key.
struct TableKey {
    // " ORDER BY " and the primary key, each part with its direction; "" where the catalog
    // shows none (the server's order, as the number-bound statement's is).
    std::string order;
    // The key by which a row found by the record's compare is updated: the primary key, or the
    // one unique index whose columns are all NOT NULL where no primary key is shown; empty
    // where there is none or a part of it is no whole-number column (the number-bound update
    // then runs for that table).
    std::vector<std::string> update_key;
    // The primary key's parts in key order, each with whether it is descending; empty where the
    // catalog shows none.
    std::vector<std::pair<std::string, bool>> primary;
};

inline bool whole_number_type(const std::string& type) {
    for (const char* t : {"tinyint", "smallint", "mediumint", "int", "bigint"})
        if (type == t)
            return true;
    return false;
}

// The key of a table from its unique indexes' parts, the primary key's first, each index's
// parts in key order.
inline TableKey table_key(const std::vector<UniquePart>& parts) {
    TableKey k;
    std::vector<const UniquePart*> primary;
    std::vector<std::vector<const UniquePart*>> unique_not_null; // index by index
    for (const UniquePart& p : parts) {
        if (p.index == "PRIMARY") {
            primary.push_back(&p);
            continue;
        }
        if (unique_not_null.empty() || unique_not_null.back().front()->index != p.index)
            unique_not_null.emplace_back();
        unique_not_null.back().push_back(&p);
    }
    for (const UniquePart* p : primary) {
        add(k.order, " ORDER BY ", p->column, '`', '`', p->descending);
        k.primary.emplace_back(p->column, p->descending);
    }
    std::vector<const UniquePart*> key = primary;
    if (key.empty()) {
        std::vector<const UniquePart*> only;
        int candidates = 0;
        for (const auto& index : unique_not_null) {
            bool not_null = true;
            for (const UniquePart* p : index)
                not_null = not_null && !p->nullable;
            if (not_null) {
                ++candidates;
                only = index;
            }
        }
        if (candidates == 1)
            key = only;
    }
    for (const UniquePart* p : key) {
        if (!whole_number_type(p->type)) {
            k.update_key.clear();
            break;
        }
        k.update_key.push_back(p->column);
    }
    return k;
}

// "SELECT `a` AS k0, `b` AS k1 FROM <table> WHERE <where>" for the rows of a record, and
// "UPDATE <table> SET activo = ?, estado = ? WHERE `a` = ? AND `b` = ?" for one of them.
inline std::string key_rows_sql(const std::vector<std::string>& key, const char* table,
                                const char* where) {
    std::string sql = "SELECT ";
    for (std::size_t i = 0; i < key.size(); ++i) {
        std::string quoted;
        add(quoted, "", key[i], '`', '`', false);
        sql += (i ? ", " : "") + quoted + " AS k" + std::to_string(i);
    }
    return sql + " FROM " + table + " WHERE " + where;
}

inline std::string key_update_sql(const std::vector<std::string>& key, const char* table) {
    std::string sql = std::string("UPDATE ") + table + " SET activo = ?, estado = ? WHERE ";
    for (std::size_t i = 0; i < key.size(); ++i) {
        std::string quoted;
        add(quoted, "", key[i], '`', '`', false);
        sql += (i ? " AND " : "") + quoted + " = ?";
    }
    return sql;
}

} // namespace hcs::sync::key_order
