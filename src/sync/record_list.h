#pragma once

#include "numbers.h"
#include "run_context.h"

#include <QString>
#include <functional>
#include <vector>

namespace hcs::sync {

// The record numbers of one batch, in the order the server returned them, each read once.
using RecordList = std::vector<RecordNumber>;

// The record-number list of batch `batch` (the distinct non-null NHC of `loteado`), read on
// batch_reads, as both runs do it: the production connection is connected first when it is not,
// the number of rows is taken once, and `each` is called with every record number, in the order the
// server returned them, and the whole list (its size is the number of rows).
//
// A list that did not open ends the walk with the closed-query error (db::DbError) before any
// call; an error thrown by `each` ends it at that record. Returns the number of rows.
int for_each_record(
    RunContext& q, qint64 batch,
    const std::function<void(const RecordNumber& nhc, const RecordList& list)>& each);

} // namespace hcs::sync
