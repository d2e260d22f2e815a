/*
 * Turns the two arguments of a run into what its statements work with: the batch text into a
 * 64-bit number, the stage code into the status its records get. batch_number() comes first,
 * because resolve_stage() takes the number beside the text: the text goes into the status wording,
 * the number into the volume-name lookup. A code outside the table comes back as an empty
 * optional, for which unknown_stage_message() has the words.
 */
#include "stage.h"

#include "cascade.h"
#include "db/param.h"
#include "db/production.h"
#include "db/production_sql.h"
#include "numbers.h"
#include "run_error.h"

namespace hcs::sync {

namespace {

// Long or odd input is quoted in messages without flooding the box.
QString quoted_short(const QString& value) {
    constexpr int kMax = 40;
    // The cut starts at 41 characters: a value of 40 is shown whole.
    QString shown = value.size() > kMax ? value.left(kMax) + QStringLiteral("…") : value;
    return u'"' + shown + u'"';
}

} // namespace

qint64 batch_number(const QString& lote) {
    const std::optional<qint64> n = parse_whole_number(lote);
    if (!n)
        throw RunError(QStringLiteral("El número de lote %1 no es un número entero válido")
                           .arg(quoted_short(lote)));
    return *n;
}

std::optional<NewStatus> resolve_stage(RunContext& q, const QString& lote, qint64 batch,
                                       const QString& tarea) {
    for (const cascade::Stage& s : cascade::kStages) {
        if (tarea != QLatin1StringView(s.code))
            continue;
        NewStatus status{QString::fromLatin1(s.nuevo_id_activo),
                         QString::fromLatin1(s.text_prefix) + lote};
        if (tarea == QLatin1StringView(cascade::kStageExport)) {
            db::ProductionQuery& v = q.batch_reads;
            v.set_sql(db::production::kVolumeNameSql);
            v.run({db::Param::number(batch)});
            // Without a row, the status text built above from the prefix and `lote` stands.
            if (v.row_count() > 0)
                status.nuevo_estado = QString::fromUtf8(cascade::kExportVolumePrefix) +
                                      v.field(QString::fromLatin1(db::production::kColNombre));
        }
        return status;
    }
    return std::nullopt;
}

QString unknown_stage_message(const QString& tarea) {
    return QStringLiteral("El código de tarea %1 no es ninguno de DIGI, VERIF, INDIZ, CORR, EXPOR "
                          "o PREP; no se ha cambiado nada")
        .arg(quoted_short(tarea));
}

} // namespace hcs::sync
