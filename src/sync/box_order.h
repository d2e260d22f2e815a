#pragma once

#include "run_context.h"

#include <string>
#include <vector>

namespace hcs::sync {

// One part of loteado's clustered key, as the production catalog gives it.
struct LoteadoKeyPart {
    std::string column;
    bool descending = false;
};

// Sets the order of the box-number lookups (catalog.box_number_sql, catalog.box_numbers_order)
// from loteado's clustered key, in key order; `key` empty for a heap, or for a catalog that
// could not be read (the server's order). The key is read once a run: with the run's first
// survey of loteado where it runs (text_binding.h), else at the first lookup (box_numbers.h).
void set_box_order(CatalogFacts& catalog, const std::vector<LoteadoKeyPart>& key);

// Whether the order has been set this run.
inline bool box_order_read(const CatalogFacts& catalog) {
    return !catalog.box_number_sql.empty();
}

} // namespace hcs::sync
