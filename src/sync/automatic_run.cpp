#include "automatic_run.h"

#include "db/db_error.h"
#include "db/param.h"
#include "db/production.h"
#include "db/production_sql.h"
#include "globals.h"
#include "record_update.h"
#include "run_error.h"
#include "stage.h"

namespace hcs::sync {

namespace {

constexpr int kNamedRecords = 10;

QString first_few(const QStringList& nhcs) {
    QString out = nhcs.mid(0, kNamedRecords).join(QStringLiteral(", "));
    if (nhcs.size() > kNamedRecords)
        out += QStringLiteral(" y %1 más").arg(nhcs.size() - kNamedRecords);
    return out;
}

} // namespace

RunSummary automatic_run(Queries& q, const QStringList& args) {
    lote = args.value(0);
    tarea = args.value(1);
    const qint64 batch = batch_number(lote);
    db::ProductionQuery& list = q.qry_sql_server_2;

    RunSummary summary;
    list.set_sql(db::production::kDailyBatchSql);
    list.run({db::Param::number(batch)});
    if (list.row_count() > 0) {
        summary.daily_batch = true;
        return summary;
    }

    const std::optional<NewStatus> status = resolve_stage(q, lote, tarea);
    if (!status)
        throw RunError(unknown_stage_message(tarea));

    if (!q.con_norvelo.connected())
        q.con_norvelo.connect();

    list.set_sql(db::production::kRecordListSql);
    try {
        list.run({db::Param::number(batch)});
    } catch (const db::DbError&) {
        // Counting the rows of the list that did not open raises the closed-query error.
    }
    const int total_nhcs = list.row_count();
    const QString nhc_col = QString::fromLatin1(db::production::kColNhc);
    TextBinding binding;
    if (total_nhcs > 0 && q.text_lookups)
        binding = TextBinding::survey(q, true);
    for (int i = 0; i < total_nhcs; ++i) {
        const QString nhc = list.field(nhc_col);
        switch (update_record(q, binding, nhc, *status, Fallback::Insert)) {
        case RecordOutcome::Updated:
        case RecordOutcome::NotFound:
            break;
        case RecordOutcome::UpdatedNoLog:
            summary.without_log.append(nhc);
            break;
        case RecordOutcome::NotUpdated:
            summary.not_updated.append(nhc);
            break;
        }
        list.next();
    }
    summary.records = total_nhcs;
    return summary;
}

QString summary_message(const RunSummary& summary) {
    QStringList lines;
    lines << QStringLiteral("El lote %1 no se actualizó por completo.").arg(lote);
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

} // namespace hcs::sync
