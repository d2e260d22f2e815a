#include "log_writer.h"

#include "db/db_error.h"
#include "db/stock.h"
#include "db/stock_sql.h"
#include "log_host.h"
#include "timestamp.h"

namespace hcs::log {

LogHost* Frm_main = nullptr;

bool insert_log(const QString& descripcion, const QString& tipo_mensaje) noexcept {
    if (Frm_main == nullptr)
        return false;
    try {
        const QString fecha_hora = tdatetimetosqldate(QDateTime::currentDateTime());
        db::StockQuery& q = Frm_main->Qry_tolvaren_tmp();
        q.set_sql(db::stock::kInsertLogSql);
        q.run({db::Param::text(QString::fromLatin1(kUsuario)), db::Param::text(descripcion),
               db::Param::text(fecha_hora), db::Param::text(tipo_mensaje)});
        return true;
    } catch (...) {
        // The row is not written; the caller's change stays made and the caller counts it.
        return false;
    }
}

} // namespace hcs::log
