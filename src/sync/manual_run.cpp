#include "manual_run.h"

#include "globals.h"
#include "journal.h"
#include "record_list.h"
#include "record_update.h"
#include "run_lock.h"
#include "stage.h"

#include <memory>
#include <optional>
#include <utility>

namespace hcs::sync {

void manual_run(RunContext& q, ManualRunView& view) {
    const int lines = view.line_count();
    std::optional<RunLock> lock;
    // Surveyed once per press, at its first record, under the lock, and again when the lock
    // had to be taken anew. The re-run never inserts, so it needs no survey of the production
    // side.
    std::optional<TextBinding> binding;

    for (int n = 0; n < lines; ++n) {
        const QString linea = view.line(n);
        view.append_line(QStringLiteral("Actualizo el lote: ") + linea);
        tarea = QString::fromLatin1(kStageExport);
        lote = linea;
        const qint64 batch = batch_number(linea);
        // EXPOR always resolves.
        const NewStatus status = *resolve_stage(q, linea, batch, tarea);
        if (!lock)
            lock.emplace(q.stock, q.options.lock_timeout, [&view] { view.process_messages(); });

        // One journal per batch of the list, so that a press after an interrupted one
        // continues each batch where it stopped.
        const std::unique_ptr<RunJournal> journal =
            RunJournal::open(q.options.stock_address, RunJournal::Kind::Rerun, batch, tarea,
                             std::exchange(q.options.fresh, false), q.options.journal_days);
        const JournalInUse in_use(q, *journal);
        bool clean = true;
        for_each_record(q, batch, [&](const QString& nhc, int) {
            const bool lock_taken_anew = lock->keep();
            view.append_line(QStringLiteral("Actualizo la HC: ") + nhc);
            view.process_messages();
            if (lock_taken_anew || !binding)
                binding = q.options.text_lookups ? TextBinding::survey(q, false) : TextBinding();
            switch (update_record(q, *binding, nhc, status, Fallback::None)) {
            case RecordOutcome::Updated:
                break;
            case RecordOutcome::UpdatedNoLog:
                clean = false;
                view.append_line(QStringLiteral("OJO: No registré en logs el cambio de la HC ") +
                                 nhc);
                break;
            case RecordOutcome::NotUpdated:
                clean = false;
                [[fallthrough]];
            case RecordOutcome::NotFound:
                view.append_line(QStringLiteral("OJO: No actualicé la HC ") + nhc +
                                 QStringLiteral(" a ") + status.nuevo_estado);
                break;
            }
        });
        journal->finish(clean);
    }
}

} // namespace hcs::sync
