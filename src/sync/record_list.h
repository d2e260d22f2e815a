#pragma once

#include "numbers.h"
#include "run_context.h"

#include <QString>
#include <vector>

namespace hcs::sync {

// The record numbers of one batch, in the order the server returned them, each read once.
using RecordList = std::vector<RecordNumber>;

// The record-number list of batch `batch` (the distinct non-null NHC of `loteado`), read on
// batch_reads, as both runs do it: the production connection is connected first when it is not,
// the number of rows is taken once, and every record number is read, in the order the server
// returned them (the list's size is the number of rows). A list that did not open throws the
// closed-query error (db::DbError).
RecordList read_record_list(RunContext& q, qint64 batch);

} // namespace hcs::sync
