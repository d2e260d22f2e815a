/*
 * Builds the ORDER BY endings of the two box lookups from the same key parts, so that one record
 * asked alone and many asked together pick the same first box.
 */
#include "box_order.h"

#include "db/production_sql.h"
#include "key_order.h"

namespace hcs::sync {

void set_box_order(CatalogFacts& catalog, const std::vector<LoteadoKeyPart>& key) {
    namespace prod = db::production;
    std::string order;
    std::string joined;
    for (const LoteadoKeyPart& p : key) {
        key_order::add(order, prod::kOrderBy, p.column, '[', ']', p.descending);
        std::string part;
        key_order::add(part, "", p.column, '[', ']', p.descending);
        joined +=
            (joined.empty() ? prod::kOrderBy : ", ") + std::string(prod::kBoxNumbersKeyOf) + part;
    }
    // Set even for an empty key, since box_order_read() takes a non-empty statement as already
    // read.
    catalog.box_number_sql = prod::kBoxNumberSql + order;
    catalog.box_numbers_order = joined.empty() ? prod::kBoxNumbersHeapSql : joined;
}

} // namespace hcs::sync
