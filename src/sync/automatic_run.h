#pragma once

#include "run_context.h"

#include <QString>
#include <QStringList>
#include <functional>

namespace hcs::sync {

// What an automatic run did, whether it reached its end or an error ended it.
struct RunSummary {
    QString lote; // the batch number and the stage code as given
    QString tarea;
    bool daily_batch = false;
    int records = 0;          // rows of the record-number list; 0 until it was read
    int done = 0;             // records the cascade has dealt with, in whatever way
    int updated = 0;          // changed by a step of the cascade (logged or not)
    int inserted = 0;         // given a new row by the insert fallback (logged or not)
    int found_by_no_step = 0; // no step found them: inserted, or their insert failed
    QStringList not_updated;  // record numbers left unchanged by a failed statement
    QStringList without_log;  // record numbers changed whose log row could not be written
    int resumed = 0;          // records taken over from the journal of an interrupted run
    QString error;            // the message of the error that ended the run; "" if none did
    bool refused = false;     // the run journal could not be opened or used: nothing was done
    qint64 milliseconds = 0;  // from the start of the run to its end

    bool clean() const { return error.isEmpty() && not_updated.isEmpty() && without_log.isEmpty(); }
};

// The automatic run for the command-line arguments `args` (argument 1 the batch number,
// argument 2 the stage code, further ones ignored; the program name is not included). Sets
// the globals `lote` and `tarea`. The run lock (RunLock, waiting q.options.lock_timeout seconds) is
// held from before the record-number list is read until the run returns; the run journal
// (sync/journal.h) is opened under it, continued when an interrupted run left one, and marked
// complete when the run is clean.
//
// An error that ends the run is not thrown: its message is in `error` and the counts say what
// had been done until then; the records before it stay changed.
//
// `after_record`, when given, is called after each record with the counts so far.
using RecordHook = std::function<void(const RunSummary&)>;
RunSummary automatic_run(RunContext& q, const QStringList& args,
                         const RecordHook& after_record = {});

// The Spanish text that reports what a run did to its records when it was not clean: for a
// run that reached its end, that it did not update the batch completely; for one an error
// ended, how far it got. Then how many records were not updated and how many changes lack
// their log row, naming the first few of each.
QString summary_message(const RunSummary& summary);

// One line for the job's log: batch, stage, outcome and every count of `summary`, and the
// seconds the run took. The batch and the stage are quoted, so that any text stays on the line.
QString summary_line(const RunSummary& summary);

} // namespace hcs::sync
