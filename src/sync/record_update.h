#pragma once

#include "numbers.h"
#include "record_reads.h"
#include "run_context.h"
#include "stage.h"
#include "text_binding.h"

#include <QString>
#include <optional>

namespace hcs::sync {

enum class RecordOutcome {
    Updated,      // updated or inserted, with its log row
    UpdatedNoLog, // changed, but its log row could not be written
    NotFound,     // no step found it and no insert was asked for (manual re-run)
    AlreadyDone,  // no step found it, and a row identical to its insert stands for it already
    NotUpdated,   // a stock statement failed: nothing was changed or logged for it
};

enum class Fallback { Insert, None };

// Whether a step of the cascade found the record: Step, or NoStep when every lookup came back
// empty (the insert fallback's case); Unknown when a statement failed before that was known.
enum class FoundBy { Unknown, Step, NoStep };

// What a dry run shows of a record: its change (none when a read failed), whether the journal of
// an interrupted run has it (a retry takes it over: the change is the journaled way alone), and
// the status text the stage gives.
struct PlannedChange {
    std::optional<Change> change;
    bool resumed = false;
    QString new_status; // filled in by the run
};

// Moves one record to `status` through the status cascade of the stock database, inserting a
// row when no step finds it and `fallback` is Insert. A failed stock statement is not thrown:
// it ends this record's work and is reported as NotUpdated. Errors that end the whole run
// (the box-number lookup, which only runs with Fallback::Insert) are thrown as db::DbError.
// `binding` says where the record number may be passed as text (index lookups) with the same
// rows selected; an insert keeps it true. `found_by`, when given, receives whether a step
// found the record.
//
// A record that an interrupted run of the same batch began (q.journal) is finished as its
// journal says (sync/journal.h), through the same writes. An insert whose row, identical in its
// stored text, code and status text, stands already is not made again (AlreadyDone). Throws
// JournalError when the journal cannot be written or was removed.
//
// The record's reads and its change are apart: the reads are made, the change is decided from
// them alone, and apply() writes it. With `plan`, the change goes into `plan` and nothing is
// applied; the outcome is the one the change would have (Updated when it would be made).
RecordOutcome update_record(RunContext& q, TextBinding& binding, const RecordNumber& nhc,
                            const NewStatus& status, Fallback fallback, FoundBy* found_by = nullptr,
                            PlannedChange* plan = nullptr);

} // namespace hcs::sync
