#include "automatic_run.h"

#include "db/db_error.h"
#include "db/param.h"
#include "db/production.h"
#include "db/production_sql.h"
#include "globals.h"
#include "journal.h"
#include "record_list.h"
#include "record_runner.h"
#include "record_update.h"
#include "run_error.h"
#include "run_lock.h"
#include "stage.h"

#include <QElapsedTimer>
#include <QScopeGuard>
#include <memory>
#include <optional>
#include <utility>

namespace hcs::sync {

namespace {

// The end of a clean run left to the caller: the journal marked complete, then the lock
// released (or released alone when the completion is dropped).
class Completion final : public RunCompletion {
public:
    Completion(std::shared_ptr<RunJournal> journal, std::unique_ptr<RunLock> lock)
        : journal_(std::move(journal)), lock_(std::move(lock)) {}
    void complete() override {
        journal_->complete();
        lock_.reset();
    }

private:
    std::shared_ptr<RunJournal> journal_;
    std::unique_ptr<RunLock> lock_;
};

// `unstarted` names the part that an error at this point would have kept the run from
// starting (RunSummary::not_started); it is cleared at the first record.
void run(RunContext& q, RunSummary& summary, const RecordHook& after_record,
         const PlanHook& planned, const char*& unstarted) {
    // A stop asked for before the run began (during the start's connections or a box).
    q.stop_point();
    unstarted = "production";
    summary.refused = QStringLiteral("batch");
    const qint64 batch = batch_number(summary.lote);
    summary.refused.clear();
    // Which complete journals of the run there are first of all: one that appears later, by
    // the end of the wait for the lock, was completed by the copy that held it.
    RunJournal::Identity identity{q.options.stock_address,
                                  RunJournal::Kind::Automatic,
                                  {QString::number(batch)},
                                  summary.tarea};
    const QStringList completed_before = planned ? QStringList() : RunJournal::completed(identity);
    db::ProductionQuery& list = q.batch_reads;

    list.set_sql(db::production::kDailyBatchSql);
    list.run({db::Param::number(batch)});
    if (list.row_count() > 0) {
        summary.daily_batch = true;
        return;
    }

    const std::optional<NewStatus> status = resolve_stage(q, summary.lote, batch, summary.tarea);
    if (!status) {
        summary.refused = QStringLiteral("stage");
        throw RunError(unknown_stage_message(summary.tarea));
    }

    unstarted = "lock";
    std::unique_ptr<RunLock> lock;
    const auto add_wait = qScopeGuard([&] {
        if (lock)
            summary.waited_ms = lock->waited_ms();
    });
    // A wait that ends the run (given up, stopped) is counted here, from the first ask as
    // RunLock counts it: the lock was never made.
    QElapsedTimer taking;
    taking.start();
    bool waited = false;
    const auto on_wait = [&](const QString& line) {
        waited = true;
        q.tell(line);
    };
    try {
        lock = std::make_unique<RunLock>(
            q.stock, q.options.lock_timeout, [&q] { q.stop_point(); }, on_wait);
    } catch (const db::DbError&) {
        unstarted = "stock";
        throw;
    } catch (...) {
        if (waited)
            summary.waited_ms = taking.elapsed();
        throw;
    }
    // Opened under the lock, so that two copies never work from one journal. A dry run reads
    // it, to show what a retry would take over (none with `fresh`), and writes nothing.
    unstarted = "journal";
    std::shared_ptr<RunJournal> journal =
        RunJournal::open(identity, std::exchange(q.options.fresh, false), q.options.journal_days,
                         completed_before, static_cast<bool>(planned), q.options.fresh_option);
    if (journal->completed_meanwhile()) {
        summary.already_done = true;
        q.tell(QStringLiteral("actualiza_hcs: the copy this one waited for has just completed "
                              "batch %1 stage %2; nothing to do")
                   .arg(batch)
                   .arg(summary.tarea));
        return;
    }
    unstarted = "production";
    const RecordList records = read_record_list(q, batch);
    const int listed = int(records.size());
    summary.records = listed;
    {
        const JournalInUse in_use(q, *journal);
        // Surveyed at the first record, under the lock, so that no other copy's run inserts into
        // the tables between the survey and the records; surveyed again when the lock had to be
        // taken anew after a lost connection, since another copy may have run in between.
        TextBinding binding;
        bool surveyed = false;
        RecordHooks hooks;
        hooks.next = [&](int i) {
            unstarted = nullptr;
            q.stop_point();
            if (i == 0)
                journal->begin_batch(QString::number(batch), records);
            if (lock->keep() || !std::exchange(surveyed, true))
                binding = TextBinding::survey_holding(*lock, q, true, records);
        };
        hooks.done = [&](int i, const RecordResult& r) {
            ++summary.done;
            tally(summary, records[std::size_t(i)].text(), r.outcome, r.found_by);
            summary.resumed = journal->resumed();
            if (planned) {
                PlannedChange plan = r.plan;
                plan.new_status = status->nuevo_estado;
                planned(records[std::size_t(i)].text(), r.outcome, plan);
            }
            if (after_record)
                after_record(summary);
        };
        update_records(q, binding, records, *status, Fallback::Insert, static_cast<bool>(planned),
                       hooks);
    }
    unstarted = nullptr;
    if (!planned && summary.clean()) {
        if (q.options.complete_later) {
            summary.waited_ms = lock->waited_ms();
            summary.completion = std::make_shared<Completion>(journal, std::move(lock));
        } else {
            journal->complete();
        }
    }
    if (listed == 0)
        q.tell(QStringLiteral("actualiza_hcs: batch %1 has no records in loteado").arg(batch));
}

RunSummary& finish(RunSummary& summary, const QElapsedTimer& clock) {
    summary.milliseconds = clock.elapsed();
    return summary;
}

} // namespace

RunSummary automatic_run(RunContext& q, const QStringList& args, const RecordHook& after_record,
                         const PlanHook& planned) {
    QElapsedTimer clock;
    clock.start();
    lote = args.value(0);
    tarea = args.value(1);
    q.catalog = {};
    RunSummary summary;
    summary.started = QDateTime::currentDateTime();
    summary.lote = lote;
    summary.tarea = tarea;
    summary.dry_run = static_cast<bool>(planned);
    const char* unstarted = nullptr;
    try {
        run(q, summary, after_record, planned, unstarted);
        return finish(summary, clock);
    } catch (const RunStopped&) {
        summary.stopped = true;
        return finish(summary, clock);
    } catch (const Error& e) {
        summary.error = e.message();
    } catch (const JournalError& e) {
        summary.error = e.message();
        // Refused before the run's first write: nothing was written.
        unstarted = e.before_start() ? "journal" : nullptr;
    } catch (const std::exception& e) {
        summary.error = QString::fromUtf8(e.what());
    }
    if (unstarted != nullptr && summary.refused.isEmpty())
        summary.not_started = QLatin1StringView(unstarted);
    return finish(summary, clock);
}

} // namespace hcs::sync
