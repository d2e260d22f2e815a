#include "record_update.h"

#include "db/db_error.h"
#include "db/param.h"
#include "db/production.h"
#include "db/production_sql.h"
#include "db/stock.h"
#include "db/stock_sql.h"
#include "log/log_writer.h"
#include "log/timestamp.h"
#include "numbers.h"
#include "run_error.h"

namespace hcs::sync {

namespace {

using db::Param;
namespace sql = db::stock;

enum class LogText { Prestado, Hospital, Former };

// One step of the status cascade: where it looks and what it updates, how it passes the
// record number to its lookup, and what its log row says.
struct Step {
    const char* lookup_sql;
    const char* update_sql;
    const char* table;
    bool nhc_as_text;
    LogText log_text;
};

constexpr Step kSteps[] = {
    {sql::kLookupActPrestadoSql, sql::kUpdateActSql, sql::kTableAct, true, LogText::Prestado},
    {sql::kLookupPasvPrestadoSql, sql::kUpdatePasvSql, sql::kTablePasv, true, LogText::Prestado},
    {sql::kLookupActHospitalSql, sql::kUpdateActSql, sql::kTableAct, false, LogText::Hospital},
    {sql::kLookupActArchivoSql, sql::kUpdateActSql, sql::kTableAct, false, LogText::Former},
    {sql::kLookupPasvHospitalSql, sql::kUpdatePasvSql, sql::kTablePasv, false, LogText::Hospital},
    {sql::kLookupActOtherSql, sql::kUpdateActSql, sql::kTableAct, false, LogText::Former},
    {sql::kLookupPasvOtherSql, sql::kUpdatePasvSql, sql::kTablePasv, false, LogText::Former},
};

QString step_description(const Step& step, const QString& nhc, const QString& estado_tolvaren,
                         const QString& nuevo_estado) {
    QString middle;
    switch (step.log_text) {
    case LogText::Prestado:
        middle = QStringLiteral(" de prestado Vintra a ");
        break;
    case LogText::Hospital:
        middle = QStringLiteral(" de archivo hospital a ");
        break;
    case LogText::Former:
        middle = QStringLiteral(" de ") + estado_tolvaren + QStringLiteral(" a ");
        break;
    }
    return QStringLiteral("Actualizo ") + QLatin1StringView(step.table) + QStringLiteral(" HC ") +
           nhc + middle + nuevo_estado;
}

// The record number as the numeric statements take it. A record number that is not a whole
// number fails each statement that needs it as a number, as the database would.
Param nhc_number(const QString& nhc) {
    const std::optional<qint64> n = parse_whole_number(nhc);
    if (!n)
        throw RunError(QStringLiteral("La HC \"%1\" no es un número entero").arg(nhc));
    return Param::number(*n);
}

RecordOutcome logged(bool written) {
    return written ? RecordOutcome::Updated : RecordOutcome::UpdatedNoLog;
}

// Box number for the insert fallback: NumCaja of the first row, "" for NULL, "0" when the
// record has no row. A failed lookup leaves the query closed, and counting its rows then
// raises the closed-query error, which ends the run.
QString box_number(db::ProductionQuery& qry, const QString& nhc) {
    qry.set_sql(db::production::kBoxNumberSql);
    try {
        qry.run({nhc_number(nhc)});
    } catch (const Error&) {
        // A failed lookup, or a record number it cannot take: the closed query reports it
        // below.
    }
    if (qry.row_count() < 1)
        return QStringLiteral("0");
    return qry.field(QString::fromLatin1(db::production::kColNumCaja));
}

} // namespace

RecordOutcome update_record(Queries& q, const QString& nhc, const NewStatus& status,
                            Fallback fallback, FoundBy* found_by) {
    FoundBy ignored = FoundBy::Unknown;
    FoundBy& found = found_by != nullptr ? *found_by : ignored;
    found = FoundBy::Unknown;
    const QString caja =
        fallback == Fallback::Insert ? box_number(q.qry_sql_server, nhc) : QString();
    db::StockQuery& t = q.Qry_tolvaren_tmp;
    const QString estado_col = QString::fromLatin1(sql::kColEstado);

    // Every stock statement that fails ends the record here: going on would let a later step
    // or the insert act on a record whose real state is unknown.
    try {
        const std::optional<qint64> parsed_code = parse_whole_number(status.nuevo_id_activo);
        if (!parsed_code)
            return RecordOutcome::NotUpdated;
        const qint64 code = *parsed_code;
        for (const Step& step : kSteps) {
            t.set_sql(step.lookup_sql);
            t.run({step.nhc_as_text ? Param::text(nhc) : nhc_number(nhc)});
            if (t.row_count() == 0)
                continue;
            found = FoundBy::Step;
            // Read before the update and the log row replace the shared query's result.
            const QString estado_tolvaren = t.field(estado_col);
            t.set_sql(step.update_sql);
            t.run({Param::number(code), Param::text(status.nuevo_estado), nhc_number(nhc)});
            return logged(
                log::insert_log(step_description(step, nhc, estado_tolvaren, status.nuevo_estado),
                                QString::fromLatin1(log::kKindUpdate)));
        }
        found = FoundBy::NoStep;
        if (fallback == Fallback::None)
            return RecordOutcome::NotFound;

        t.set_sql(sql::kFallbackLookupSql);
        t.run({nhc_number(nhc)});
        const bool in_pasv = t.row_count() > 0;
        const char* table = in_pasv ? sql::kTablePasv : sql::kTableAct;
        const QString fecha_hora = log::tdatetimetosqldate(QDateTime::currentDateTime());
        t.set_sql(in_pasv ? sql::kInsertPasvSql : sql::kInsertActSql);
        t.run({Param::text(nhc), Param::text(caja), Param::text(fecha_hora), Param::number(code),
               Param::text(status.nuevo_estado)});
        return logged(log::insert_log(QStringLiteral("Inserto en ") + QLatin1StringView(table) +
                                          QStringLiteral(" HC ") + nhc +
                                          QStringLiteral(" estado: ") + status.nuevo_estado,
                                      QString::fromLatin1(log::kKindInsert)));
    } catch (const Error&) {
        // A stock statement failed, or the record number is not one it can take.
        return RecordOutcome::NotUpdated;
    }
}

} // namespace hcs::sync
