#include "record_list.h"

#include "db/db_error.h"
#include "db/param.h"
#include "db/production.h"
#include "db/production_sql.h"

namespace hcs::sync {

int for_each_record(RunContext& q, qint64 batch,
                    const std::function<void(const QString& nhc, int total)>& each) {
    db::ProductionQuery& list = q.batch_reads;
    if (!q.production.connected())
        q.production.connect();
    list.set_sql(db::production::kRecordListSql);
    try {
        list.run({db::Param::number(batch)});
    } catch (const db::DbError&) {
        // Counting the rows of the list that did not open raises the closed-query error.
    }
    const int total = list.row_count();
    const QString nhc_col = QString::fromLatin1(db::production::kColNhc);
    for (int i = 0; i < total; ++i) {
        each(list.field(nhc_col), total);
        list.next();
    }
    return total;
}

} // namespace hcs::sync
