#include "box_numbers.h"

#include "db/db_error.h"
#include "db/param.h"
#include "db/production.h"
#include "db/production_sql.h"
#include "key_order.h"
#include "kill_point.h"
#include "run_error.h"

namespace hcs::sync {

namespace {

using db::Param;

// The box-number lookup ordered by loteado's clustered key, as the catalog gives it; without an
// order where the table has none or the catalog cannot be read (a heap's order is the
// server's, as the number-bound statement's is).
std::string box_number_sql(db::ProductionQuery& qry) {
    namespace prod = db::production;
    std::string order;
    try {
        qry.set_sql(prod::kClusteredKeySql);
        qry.run();
        for (int i = 0, rows = qry.row_count(); i < rows; ++i, qry.next()) {
            key_order::add(
                order, prod::kOrderBy,
                qry.field(QString::fromLatin1(prod::kColKeyColumn)).toStdString(), '[', ']',
                qry.field(QString::fromLatin1(prod::kColKeyDescending)) == QStringLiteral("1"));
        }
    } catch (const db::DbError&) {
        order.clear();
    }
    return prod::kBoxNumberSql + order;
}

} // namespace

QString box_number(RunContext& q, const TextBinding& binding, const RecordNumber& nhc) {
    db::ProductionQuery& qry = q.box_lookup;
    if (q.catalog.box_number_sql.empty())
        q.catalog.box_number_sql = box_number_sql(qry);
    qry.set_sql(q.catalog.box_number_sql);
    try {
        qry.run({binding.production_as_text(nhc) ? Param::varchar(nhc.text()) : nhc_number(nhc)});
    } catch (const Error&) {
        // A failed lookup, or a record number it cannot take: the closed query reports it
        // below.
    }
    kill_point("box_lookup");
    if (qry.row_count() < 1)
        return QStringLiteral("0");
    return qry.field(QString::fromLatin1(db::production::kColNumCaja));
}

std::vector<QString> box_numbers(RunContext& q, const TextBinding& binding,
                                 const RecordList& records, int first, int count) {
    std::vector<QString> boxes;
    boxes.reserve(std::size_t(count));
    for (int i = first; i < first + count; ++i)
        boxes.push_back(box_number(q, binding, records[std::size_t(i)]));
    return boxes;
}

} // namespace hcs::sync
