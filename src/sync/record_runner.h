#pragma once

#include "record_list.h"
#include "record_update.h"
#include "run_context.h"
#include "stage.h"
#include "text_binding.h"

#include <functional>

namespace hcs::sync {

// What became of one record of a run, given in the list's order.
struct RecordResult {
    RecordOutcome outcome = RecordOutcome::NotUpdated;
    FoundBy found_by = FoundBy::Unknown;
    PlannedChange plan; // a dry run's change; empty otherwise
};

// What a run does around its records. Each hook is called in the list's order, every one of
// them for every record up to the last one taken in hand:
// - `next(i)`, before record i is taken in hand: it may throw RunStopped (the stop point) and
//   may survey the binding anew in place (the lock taken anew); a chunk calls it for each of
//   its records before the chunk is read, so a stop comes between chunks;
// - `starting(i)`, right before record i's result: before its work on the per-record way, and
//   after its chunk was applied on the batch way (so that a run's lines come out in the same
//   order either way);
// - `done(i, result)`, once record i is finished.
struct RecordHooks {
    std::function<void(int index)> next;
    std::function<void(int index)> starting;
    std::function<void(int index, const RecordResult& result)> done;
};

// Moves the records of `records` to `status`, in their order, each as update_record() does it
// (its outcome, log row and counts are those update_record gives), through the engine that
// q.options.engine names. With `dry_run`, nothing is written: each record's change goes into
// its result's plan. Throws what update_record() throws (the box-number lookup's db::DbError,
// JournalError) and what the hooks throw; the records before stay as they were done.
void update_records(RunContext& q, TextBinding& binding, const RecordList& records,
                    const NewStatus& status, Fallback fallback, bool dry_run,
                    const RecordHooks& hooks);

} // namespace hcs::sync
