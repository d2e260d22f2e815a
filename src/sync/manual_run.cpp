#include "manual_run.h"

#include "db/db_error.h"
#include "db/param.h"
#include "db/production.h"
#include "db/production_sql.h"
#include "globals.h"
#include "record_update.h"
#include "stage.h"

namespace hcs::sync {

void manual_run(Queries& q, ManualRunView& view) {
    const int lines = view.line_count();
    db::ProductionQuery& list = q.qry_sql_server_2;
    const QString nhc_col = QString::fromLatin1(db::production::kColNhc);
    // Surveyed once per press, at its first record. The re-run never inserts, so it needs no
    // survey of the production side.
    std::optional<TextBinding> binding;

    for (int n = 0; n < lines; ++n) {
        const QString linea = view.line(n);
        view.append_line(QStringLiteral("Actualizo el lote: ") + linea);
        tarea = QString::fromLatin1(kStageExport);
        lote = linea;
        // EXPOR always resolves; a line that is no batch number fails in its volume lookup.
        const NewStatus status = *resolve_stage(q, lote, tarea);

        if (!q.con_norvelo.connected())
            q.con_norvelo.connect();
        list.set_sql(db::production::kRecordListSql);
        try {
            list.run({db::Param::number(batch_number(lote))});
        } catch (const db::DbError&) {
            // Counting the rows of the list that did not open raises the closed-query error.
        }
        const int total = list.row_count();

        for (int r = 0; r < total; ++r) {
            const QString nhc = list.field(nhc_col);
            view.append_line(QStringLiteral("Actualizo la HC: ") + nhc);
            view.process_messages();
            if (!binding)
                binding = q.text_lookups ? TextBinding::survey(q, false) : TextBinding();
            switch (update_record(q, *binding, nhc, status, Fallback::None)) {
            case RecordOutcome::Updated:
                break;
            case RecordOutcome::UpdatedNoLog:
                view.append_line(QStringLiteral("OJO: No registré en logs el cambio de la HC ") +
                                 nhc);
                break;
            case RecordOutcome::NotFound:
            case RecordOutcome::NotUpdated:
                view.append_line(QStringLiteral("OJO: No actualicé la HC ") + nhc +
                                 QStringLiteral(" a ") + status.nuevo_estado);
                break;
            }
            list.next();
        }
    }
}

} // namespace hcs::sync
