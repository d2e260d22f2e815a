/*
 * Hands the whole list to the chunk engine for Engine::Batch, otherwise updates the records one by
 * one in order.
 */
#include "record_runner.h"

#include "batch_engine.h"

namespace hcs::sync {

void update_records(RunContext& q, TextBinding& binding, const RecordList& records,
                    const NewStatus& status, Fallback fallback, bool dry_run,
                    const RecordHooks& hooks) {
    if (q.options.engine == Engine::Batch)
        return update_records_in_chunks(q, binding, records, status, fallback, dry_run, hooks);
    for (int i = 0; i < int(records.size()); ++i) {
        // Runs before the record's first statement, so a throw here leaves record i not begun.
        if (hooks.next)
            hooks.next(i);
        update_one_record(q, binding, records, i, status, fallback, dry_run, hooks);
    }
}

} // namespace hcs::sync
