#pragma once

#include "run_context.h"

#include <QString>
#include <functional>

namespace hcs::sync {

// The record-number list of batch `batch` (the distinct non-null NHC of `loteado`), walked
// on batch_reads, as both runs do it: the production connection is connected first when it is not,
// the number of rows is taken once, and `each` is called with every record number, in the order the
// server returned them, and that number of rows. `each` must not use batch_reads.
//
// A list that did not open ends the walk with the closed-query error (db::DbError) before any
// call; an error thrown by `each` ends it at that record. Returns the number of rows.
int for_each_record(RunContext& q, qint64 batch,
                    const std::function<void(const QString& nhc, int total)>& each);

} // namespace hcs::sync
