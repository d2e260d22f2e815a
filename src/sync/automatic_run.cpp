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

// Runs `part` of the start as its phase `phase`: an error it raises names that phase, unless a
// part inside named one already; an error of a library becomes the program's own, of kind
// Other, with its text.
template <typename F> decltype(auto) in_phase(Error::Phase phase, F&& part) {
    try {
        return part();
    } catch (Error& e) {
        e.arose_in(phase);
        throw;
    } catch (const std::exception& e) {
        throw Error(QString::fromUtf8(e.what()), Error::Kind::Other, phase);
    }
}

// The status the stage gives the batch's records, or none for a daily batch, which the run
// leaves alone. Throws RunError (Phase::Stage) for a stage the stage table lacks.
std::optional<NewStatus> batch_status(RunContext& q, RunSummary& summary, qint64 batch) {
    db::ProductionQuery& list = q.batch_reads;
    list.set_sql(db::production::kDailyBatchSql);
    list.run({db::Param::number(batch)});
    if (list.row_count() > 0) {
        summary.daily_batch = true;
        return std::nullopt;
    }
    std::optional<NewStatus> status = resolve_stage(q, summary.lote, batch, summary.tarea);
    if (!status)
        throw RunError(unknown_stage_message(summary.tarea), Error::Phase::Stage);
    return status;
}

// Takes the run lock. A statement that fails meanwhile is the stock server's failure
// (Phase::Stock); anything else that ends the wait (given up, stopped) is the lock's, and its
// wait is counted here, from the first ask as RunLock counts it: the lock was never made.
std::unique_ptr<RunLock> take_lock(RunContext& q, RunSummary& summary) {
    QElapsedTimer taking;
    taking.start();
    bool waited = false;
    const auto on_wait = [&](const QString& line) {
        waited = true;
        q.tell(line);
    };
    try {
        return in_phase(Error::Phase::Lock, [&] {
            try {
                return std::make_unique<RunLock>(
                    q.stock, q.options.lock_timeout, [&q] { q.stop_point(); }, on_wait);
            } catch (Error& e) {
                if (e.kind() == Error::Kind::Statement)
                    e.arose_in(Error::Phase::Stock);
                throw;
            }
        });
    } catch (const Error& e) {
        if (e.phase() != Error::Phase::Stock && waited)
            summary.waited_ms = taking.elapsed();
        throw;
    }
}

void run(RunContext& q, RunSummary& summary, const RecordHook& after_record,
         const PlanHook& planned) {
    // A stop asked for before the run began (during the start's connections or a box).
    q.stop_point();
    const qint64 batch = in_phase(Error::Phase::Batch, [&] { return batch_number(summary.lote); });
    // Which complete journals of the run there are first of all: one that appears later, by
    // the end of the wait for the lock, was completed by the copy that held it.
    RunJournal::Identity identity{q.options.stock_address,
                                  RunJournal::Kind::Automatic,
                                  {QString::number(batch)},
                                  summary.tarea};
    const QStringList completed_before = planned ? QStringList() : RunJournal::completed(identity);
    const std::optional<NewStatus> status =
        in_phase(Error::Phase::Production, [&] { return batch_status(q, summary, batch); });
    if (!status)
        return;

    std::unique_ptr<RunLock> lock = take_lock(q, summary);
    const auto add_wait = qScopeGuard([&] {
        if (lock)
            summary.waited_ms = lock->waited_ms();
    });
    // Opened under the lock, so that two copies never work from one journal. A dry run reads
    // it, to show what a retry would take over (none with `fresh`), and writes nothing.
    std::shared_ptr<RunJournal> journal = in_phase(Error::Phase::Journal, [&] {
        return RunJournal::open(identity, std::exchange(q.options.fresh, false),
                                q.options.journal_days, completed_before,
                                static_cast<bool>(planned), q.options.fresh_option);
    });
    if (journal->completed_meanwhile()) {
        summary.already_done = true;
        q.tell(QStringLiteral("actualiza_hcs: the copy this one waited for has just completed "
                              "batch %1 stage %2; nothing to do")
                   .arg(batch)
                   .arg(summary.tarea));
        return;
    }
    const RecordList records =
        in_phase(Error::Phase::Production, [&] { return read_record_list(q, batch); });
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

// An error that ended the run: its message, and the part of the start it kept the run from
// starting, or the argument it refused.
void ended_by(RunSummary& summary, const Error& e) {
    summary.error = e.message();
    switch (e.phase()) {
    case Error::Phase::None:
        break;
    case Error::Phase::Batch:
        summary.refused = QStringLiteral("batch");
        break;
    case Error::Phase::Stage:
        summary.refused = QStringLiteral("stage");
        break;
    case Error::Phase::Production:
        summary.not_started = QStringLiteral("production");
        break;
    case Error::Phase::Lock:
        summary.not_started = QStringLiteral("lock");
        break;
    case Error::Phase::Stock:
        summary.not_started = QStringLiteral("stock");
        break;
    case Error::Phase::Journal:
        summary.not_started = QStringLiteral("journal");
        break;
    }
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
    try {
        run(q, summary, after_record, planned);
    } catch (const Error& e) {
        if (e.kind() == Error::Kind::Stopped)
            summary.stopped = true;
        else
            ended_by(summary, e);
    } catch (const std::exception& e) {
        summary.error = QString::fromUtf8(e.what());
    }
    return finish(summary, clock);
}

} // namespace hcs::sync
