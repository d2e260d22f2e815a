#pragma once

#include "record_list.h"
#include "record_update.h"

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
//   its records before the chunk is read, so a stop comes between chunks; it is called once
//   more for a record taken in hand again after a chunk's statements went out (the record the
//   chunk could not take, each record of a chunk that was rolled back), so that a lock lost
//   with the connection meanwhile is taken again before the record's first statement;
// - `starting(i)`, right before record i's result: before its work on the per-record way, and
//   after its chunk was applied on the batch way (so that a run's lines come out in the same
//   order either way);
// - `done(i, result)`, once record i is finished.
struct RecordHooks {
    std::function<void(int index)> next;
    std::function<void(int index)> starting;
    std::function<void(int index, const RecordResult& result)> done;
};

// Record `i` of `records` through update_record(), with its `starting` and `done` hooks: the
// per-record way of a record, on either engine.
inline void update_one_record(RunContext& q, TextBinding& binding, const RecordList& records, int i,
                              const NewStatus& status, Fallback fallback, bool dry_run,
                              const RecordHooks& hooks) {
    if (hooks.starting)
        hooks.starting(i);
    RecordResult r;
    r.outcome = update_record(q, binding, records[std::size_t(i)], status, fallback, &r.found_by,
                              dry_run ? &r.plan : nullptr);
    if (hooks.done)
        hooks.done(i, r);
}

} // namespace hcs::sync
