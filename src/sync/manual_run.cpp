#include "manual_run.h"

#include "globals.h"
#include "journal.h"
#include "log/printable.h"
#include "record_list.h"
#include "record_runner.h"
#include "record_update.h"
#include "run_error.h"
#include "run_lock.h"
#include "stage.h"

#include <QElapsedTimer>
#include <memory>
#include <optional>
#include <utility>

namespace hcs::sync {

RunSummary manual_run(RunContext& q, ManualRunView& view) {
    QElapsedTimer clock;
    clock.start();
    RunSummary s;
    s.tarea = QString::fromLatin1(cascade::kStageExport);
    const int lines = view.line_count();
    std::optional<RunLock> lock;
    q.catalog = {};
    // One journal for the whole list, so that a press after an interrupted one continues it
    // and never runs again a batch the interrupted press finished. Its identity is the list as
    // it stands at the press (a line that is no batch number as written: the press stops there).
    RunJournal::Identity identity{q.options.stock_address,
                                  RunJournal::Kind::Rerun,
                                  {},
                                  QString::fromLatin1(cascade::kStageExport)};
    for (int n = 0; n < lines; ++n) {
        try {
            identity.batches << QString::number(batch_number(view.line(n)));
        } catch (const RunError&) {
            identity.batches << view.line(n);
        }
    }
    std::unique_ptr<RunJournal> journal;
    std::optional<JournalInUse> in_use;
    bool clean = true; // every change made and logged; a record not found is no fault

    try {
        for (int n = 0; n < lines; ++n) {
            q.stop_point();
            const QString linea = view.line(n);
            s = RunSummary{};
            s.lote = linea;
            s.tarea = QString::fromLatin1(cascade::kStageExport);
            view.append_line(QStringLiteral("Actualizo el lote: ") + linea);
            tarea = QString::fromLatin1(cascade::kStageExport);
            lote = linea;
            const qint64 batch = batch_number(linea);
            // EXPOR always resolves.
            const NewStatus status = *resolve_stage(q, linea, batch, tarea);
            if (!lock)
                lock.emplace(
                    q.stock, q.options.lock_timeout,
                    [&] {
                        view.process_messages();
                        q.stop_point();
                    },
                    q.notice);

            if (!journal) {
                journal =
                    RunJournal::open(identity, std::exchange(q.options.fresh, false),
                                     q.options.journal_days, {}, false, q.options.fresh_option);
                in_use.emplace(q, *journal);
            }
            // Surveyed for each batch of the press (the survey asks about the batch's own record
            // numbers), at its first record, under the lock, and again when the lock had to be
            // taken anew. The re-run never inserts, so it needs no survey of the production side.
            const RecordList records = read_record_list(q, batch);
            s.records = int(records.size());
            TextBinding binding;
            RecordHooks hooks;
            hooks.next = [&](int i) {
                q.stop_point();
                if (i == 0)
                    journal->begin_batch(QString::number(batch), records);
                if (lock->keep() || i == 0)
                    binding = TextBinding::survey_holding(*lock, q, false, records);
            };
            hooks.starting = [&](int i) {
                view.append_line(QStringLiteral("Actualizo la HC: ") +
                                 log::printable(records[std::size_t(i)].text()));
                view.process_messages();
            };
            hooks.done = [&](int i, const RecordResult& r) {
                const QString& nhc = records[std::size_t(i)].text();
                ++s.done;
                // Counted as found by a step: the re-run has no insert fallback, and its summary
                // counts no record as found by none.
                tally(s, nhc, r.outcome, FoundBy::Step);
                switch (r.outcome) {
                case RecordOutcome::Updated:
                case RecordOutcome::AlreadyDone: // only the insert fallback, which the re-run lacks
                    break;
                case RecordOutcome::UpdatedNoLog:
                    clean = false;
                    view.append_line(
                        QStringLiteral("OJO: No registré en logs el cambio de la HC ") +
                        log::printable(nhc));
                    break;
                case RecordOutcome::NotUpdated:
                    clean = false;
                    [[fallthrough]];
                case RecordOutcome::NotFound:
                    view.append_line(QStringLiteral("OJO: No actualicé la HC ") +
                                     log::printable(nhc) + QStringLiteral(" a ") +
                                     log::printable(status.nuevo_estado));
                    break;
                }
            };
            update_records(q, binding, records, status, Fallback::None, false, hooks);
        }
        in_use.reset();
        if (journal && clean)
            journal->complete();
    } catch (const Error& e) {
        // A stop ends the press as stopped; any other error ends it for the caller to show.
        if (e.kind() != Error::Kind::Stopped)
            throw;
        s.stopped = true;
    }
    if (lock)
        s.waited_ms = lock->waited_ms();
    s.milliseconds = clock.elapsed();
    return s;
}

} // namespace hcs::sync
