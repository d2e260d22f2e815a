#include "record_list.h"

#include "db/db_error.h"
#include "db/param.h"
#include "db/production.h"
#include "db/production_sql.h"

namespace hcs::sync {

RecordList read_record_list(RunContext& q, qint64 batch) {
    db::ProductionQuery& list = q.batch_reads;
    if (!q.production.connected())
        q.production.connect();
    list.set_sql(db::production::kRecordListSql);
    try {
        list.run({db::Param::number(batch)});
    } catch (const db::DbError&) {
        // The server's own message is set aside on purpose: counting the rows of the list that
        // did not open raises the closed-query error ("Cannot perform this operation on a closed
        // dataset"), and that text is what the operator has always been shown for it.
    }
    const int total = list.row_count();
    const QString nhc_col = QString::fromLatin1(db::production::kColNhc);
    RecordList records;
    records.reserve(std::size_t(total));
    for (int i = 0; i < total; ++i) {
        records.emplace_back(list.field(nhc_col));
        list.next();
    }
    return records;
}

} // namespace hcs::sync
