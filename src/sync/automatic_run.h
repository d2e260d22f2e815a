#pragma once

#include "record_update.h"
#include "run_context.h"
#include "run_summary.h"

#include <QString>
#include <QStringList>
#include <functional>

namespace hcs::sync {

// The automatic run for the command-line arguments `args` (argument 1 the batch number,
// argument 2 the stage code, further ones ignored; the program name is not included). Sets
// the globals `lote` and `tarea`. The run lock (RunLock, waiting q.options.lock_timeout seconds) is
// held from before the record-number list is read until the run returns; the run journal
// (sync/journal.h) is opened under it, continued when an interrupted run left one, and marked
// complete when the run is clean (by the caller when q.options.complete_later is set). A copy
// that waited for the lock and finds the run completed meanwhile by the copy it waited for
// ends at once, already_done.
//
// An error that ends the run is not thrown: its message is in `error` and the counts say what
// had been done until then; the records before it stay changed.
//
// `after_record`, when given, is called after each record with the counts so far.
//
// With `planned`, the run is a dry run: it reads what the run reads, under the run lock, and
// writes nothing; `planned` receives each record's number, the outcome its change would have
// and the change (PlannedChange), and the counts are those the run would have.
using RecordHook = std::function<void(const RunSummary&)>;
using PlanHook = std::function<void(const QString& nhc, RecordOutcome, const PlannedChange&)>;
RunSummary automatic_run(RunContext& q, const QStringList& args,
                         const RecordHook& after_record = {}, const PlanHook& planned = {});

} // namespace hcs::sync
