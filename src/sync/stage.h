#pragma once

#include "cascade.h"
#include "run_context.h"

#include <QString>
#include <optional>

namespace hcs::sync {

// The new status of the records of a batch.
struct NewStatus {
    QString nuevo_id_activo; // text of a whole number
    QString nuevo_estado;
};

// Resolves `tarea` for batch `lote`, whose number is `batch` (batch_number(lote)), through the
// stage table: exact, case-sensitive codes. "EXPOR" runs the volume-name lookup on
// batch_reads (errors escape). std::nullopt for a code that is none of the six.
std::optional<NewStatus> resolve_stage(RunContext& q, const QString& lote, qint64 batch,
                                       const QString& tarea);

// `lote` as the number the production statements compare with: ASCII digits with an
// optional leading '-', within 64 bits. Throws RunError naming the value otherwise.
qint64 batch_number(const QString& lote);

// The Spanish text of the error that refuses a stage code outside the stage table.
QString unknown_stage_message(const QString& tarea);

} // namespace hcs::sync
