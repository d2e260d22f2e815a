#include "automatic_run.h"

#include "db/db_error.h"
#include "db/param.h"
#include "db/production.h"
#include "db/production_sql.h"
#include "globals.h"
#include "journal.h"
#include "record_list.h"
#include "record_update.h"
#include "run_error.h"
#include "run_lock.h"
#include "stage.h"

#include <QElapsedTimer>
#include <memory>
#include <optional>
#include <utility>

namespace hcs::sync {

namespace {

constexpr int kNamedRecords = 10;

QString first_few(const QStringList& nhcs) {
    QString out = nhcs.mid(0, kNamedRecords).join(QStringLiteral(", "));
    if (nhcs.size() > kNamedRecords)
        out += QStringLiteral(" y %1 más").arg(nhcs.size() - kNamedRecords);
    return out;
}

void count(RunSummary& s, const QString& nhc, RecordOutcome outcome, FoundBy found_by) {
    ++s.done;
    if (found_by == FoundBy::NoStep)
        ++s.found_by_no_step;
    switch (outcome) {
    case RecordOutcome::UpdatedNoLog:
        s.without_log.append(nhc);
        [[fallthrough]];
    case RecordOutcome::Updated:
        ++(found_by == FoundBy::NoStep ? s.inserted : s.updated);
        break;
    case RecordOutcome::NotFound:
        break;
    case RecordOutcome::NotUpdated:
        s.not_updated.append(nhc);
        break;
    }
}

void run(RunContext& q, RunSummary& summary, const RecordHook& after_record) {
    const qint64 batch = batch_number(summary.lote);
    db::ProductionQuery& list = q.batch_reads;

    list.set_sql(db::production::kDailyBatchSql);
    list.run({db::Param::number(batch)});
    if (list.row_count() > 0) {
        summary.daily_batch = true;
        return;
    }

    const std::optional<NewStatus> status = resolve_stage(q, summary.lote, batch, summary.tarea);
    if (!status)
        throw RunError(unknown_stage_message(summary.tarea));

    RunLock lock(q.stock, q.options.lock_timeout);
    const std::unique_ptr<RunJournal> journal =
        RunJournal::open(q.options.stock_address, RunJournal::Kind::Automatic, batch, summary.tarea,
                         std::exchange(q.options.fresh, false), q.options.journal_days);
    const JournalInUse in_use(q, *journal);
    // Surveyed at the first record, under the lock, so that no other copy's run inserts into
    // the tables between the survey and the records; surveyed again when the lock had to be
    // taken anew after a lost connection, since another copy may have run in between.
    std::optional<TextBinding> binding;
    for_each_record(q, batch, [&](const QString& nhc, int total) {
        summary.records = total;
        if (lock.keep() || !binding)
            binding = q.options.text_lookups ? TextBinding::survey(q, true) : TextBinding();
        FoundBy found_by = FoundBy::Unknown;
        const RecordOutcome outcome =
            update_record(q, *binding, nhc, *status, Fallback::Insert, &found_by);
        count(summary, nhc, outcome, found_by);
        summary.resumed = journal->resumed();
        if (after_record)
            after_record(summary);
    });
    journal->finish(summary.clean());
}

QString quoted(const QString& text) {
    QString out = QStringLiteral("\"");
    for (const QChar c : text) {
        if (c == u'"' || c == u'\\')
            out += u'\\' + QString(c);
        else if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            out += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QChar(u'0'));
        else
            out += c;
    }
    return out + u'"';
}

} // namespace

RunSummary automatic_run(RunContext& q, const QStringList& args, const RecordHook& after_record) {
    QElapsedTimer clock;
    clock.start();
    lote = args.value(0);
    tarea = args.value(1);
    RunSummary summary;
    summary.lote = lote;
    summary.tarea = tarea;
    try {
        run(q, summary, after_record);
    } catch (const Error& e) {
        summary.error = e.message();
    } catch (const JournalError& e) {
        summary.error = e.message();
        summary.refused = e.before_start();
    } catch (const std::exception& e) {
        summary.error = QString::fromUtf8(e.what());
    }
    summary.milliseconds = clock.elapsed();
    return summary;
}

QString summary_message(const RunSummary& summary) {
    QStringList lines;
    if (summary.error.isEmpty())
        lines << QStringLiteral("El lote %1 no se actualizó por completo.").arg(summary.lote);
    else
        lines << QStringLiteral("El lote %1 se detuvo tras %2 de %3 HC.")
                     .arg(summary.lote, QString::number(summary.done),
                          QString::number(summary.records));
    lines << QStringLiteral("HC sin actualizar: %1 de %2.")
                 .arg(summary.not_updated.size())
                 .arg(summary.records);
    if (!summary.not_updated.isEmpty())
        lines.last() += QStringLiteral(" %1.").arg(first_few(summary.not_updated));
    lines << QStringLiteral("Cambios sin su fila en logs: %1.").arg(summary.without_log.size());
    if (!summary.without_log.isEmpty())
        lines.last() += QStringLiteral(" %1.").arg(first_few(summary.without_log));
    return lines.join(u'\n');
}

QString summary_line(const RunSummary& s) {
    const char* outcome = !s.error.isEmpty() ? "error"
                          : s.daily_batch    ? "daily_batch"
                          : s.clean()        ? "completed"
                                             : "incomplete";
    // Joined, not filled in with arg(): a batch or stage text may hold "%1" itself.
    const auto n = [](qsizetype v) { return QString::number(v); };
    return QStringLiteral("actualiza_hcs: batch=") + quoted(s.lote) + QStringLiteral(" stage=") +
           quoted(s.tarea) + QStringLiteral(" result=") + QLatin1StringView(outcome) +
           QStringLiteral(" records=") + n(s.records) + QStringLiteral(" updated=") + n(s.updated) +
           QStringLiteral(" inserted=") + n(s.inserted) + QStringLiteral(" found_by_no_step=") +
           n(s.found_by_no_step) + QStringLiteral(" not_updated=") + n(s.not_updated.size()) +
           QStringLiteral(" without_log=") + n(s.without_log.size()) + QStringLiteral(" seconds=") +
           QString::number(static_cast<double>(s.milliseconds) / 1000.0, 'f', 3) +
           QStringLiteral(" resumed=") + n(s.resumed);
}

} // namespace hcs::sync
