#pragma once

#include "record_hooks.h"
#include "record_list.h"
#include "record_update.h"
#include "run_context.h"
#include "stage.h"
#include "text_binding.h"

namespace hcs::sync {

// Moves the records of `records` to `status`, in their order, each as update_record() does it
// (its outcome, log row and counts are those update_record gives), through the engine that
// q.options.engine names. With `dry_run`, nothing is written: each record's change goes into
// its result's plan. Throws what update_record() throws (the box-number lookup's db::DbError,
// JournalError) and what the hooks throw; the records before stay as they were done.
void update_records(RunContext& q, TextBinding& binding, const RecordList& records,
                    const NewStatus& status, Fallback fallback, bool dry_run,
                    const RecordHooks& hooks);

} // namespace hcs::sync
