#pragma once

// What a run did, and its texts for the job's log and the error box: the one home of the
// summary line, which the runs, the start, the dry run and the window all write.

#include "log/printable.h"
#include "record_update.h"

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <memory>

namespace hcs::sync {

// The end of a clean run: marks its journal complete (a later run of the batch and stage is a
// new run), then releases the run lock, so that a copy that waited for it finds the run
// completed. Dropped without complete(), it releases the lock alone.
class RunCompletion {
public:
    virtual ~RunCompletion() = default;
    virtual void complete() = 0;
};

// What an automatic run did, whether it reached its end or an error ended it.
struct RunSummary {
    QString lote; // the batch number and the stage code as given
    QString tarea;
    // The part of the start that failed, so that nothing was written: "display", "settings",
    // "stock", "mirror", "production", "lock" (another copy held the run lock too long),
    // "journal" (the run journal could not be opened or used); "" once the run has started.
    QString not_started;
    QString refused;      // "batch" or "stage" when that argument was refused, "option" for an
                          // option the command line does not know; "" otherwise
    bool stopped = false; // a stop was asked for (StopRequest) and the run ended between records
    bool dry_run = false; // nothing was written; the counts say what a run would have done
    bool daily_batch = false;
    int records = 0;          // rows of the record-number list; 0 until it was read
    int done = 0;             // records the cascade has dealt with, in whatever way
    int updated = 0;          // changed by a step of the cascade (logged or not)
    int inserted = 0;         // given a new row by the insert fallback (logged or not)
    int found_by_no_step = 0; // no step found them: inserted, or their insert failed
    QStringList not_updated;  // record numbers left unchanged by a failed statement
    QStringList without_log;  // record numbers changed whose log row could not be written
    int resumed = 0;          // records taken over from the journal of an interrupted run
    int already = 0;          // found by no step, with their insert's row standing already
    // The copy this one waited for (the run lock) has just completed the same batch and stage:
    // this one did nothing.
    bool already_done = false;
    QDateTime started; // when the run began (local time)
    // A clean run's end when RunOptions::complete_later is set: the caller completes it once
    // nothing of the run can still be lost; the run lock is held until then.
    std::shared_ptr<RunCompletion> completion;
    QString error;           // the message of the error that ended the run; "" if none did
    qint64 milliseconds = 0; // from the start of the run to its end, the wait included
    qint64 waited_ms = 0;    // of those, waiting for another copy to release the run lock

    bool clean() const {
        return error.isEmpty() && not_updated.isEmpty() && without_log.isEmpty() &&
               not_started.isEmpty() && refused.isEmpty() && !stopped;
    }
    // Records written: updated plus inserted.
    int changed() const { return updated + inserted; }
    // The summary line's result word: not_started, refused, stopped, error, already_done,
    // daily_batch, dry_run, completed or incomplete.
    const char* result() const;
};

// The Spanish text that reports what a run did to its records when it was not clean: for a
// run that reached its end, that it did not update the batch completely; for one an error
// ended, how far it got. Then how many records were not updated and how many changes lack
// their log row, naming the first few of each.
QString summary_message(const RunSummary& summary);

// One line for the job's log: when the run began, batch, stage, outcome and every count of
// `summary`, and the seconds the run took. The batch and the stage are quoted, so that any text
// stays on the line.
//   actualiza_hcs: started=YYYY-MM-DDTHH:MM:SS+HH:MM batch="B" stage="S" result=R [reason=W]
//     records=N changed=N updated=N inserted=N found_by_no_step=N not_updated=N without_log=N
//     waited=S.mmm seconds=S.mmm resumed=N already=N
// in that order, all on one line; started= is local time with its offset from UTC; reason=
// only with result=not_started and result=refused.
// Quoted values escape '"' and '\\' with a backslash and the rest as log::printable().
QString summary_line(const RunSummary& summary);

// The one escaping of texts from outside (log/printable.h), under the name the callers use.
using log::printable;

// Counts the outcome of record `nhc` into `s`, the same for both runs: a change by a step in
// `updated` and by the insert fallback (`found_by` NoStep) in `inserted`, either without its
// log row also in `without_log`; a record no step found in `found_by_no_step`; one left
// unchanged (a failed statement, or no step found it and no insert was asked for) in
// `not_updated`; one whose insert's row stood already in `already`. `done` is the caller's.
void tally(RunSummary& s, const QString& nhc, RecordOutcome outcome, FoundBy found_by);

// A summary for a run that never began: `reason` as RunSummary::not_started, `error` its
// message, `args` the command-line arguments (batch and stage first).
RunSummary not_started(const QStringList& args, const QString& reason, const QString& error);

} // namespace hcs::sync
