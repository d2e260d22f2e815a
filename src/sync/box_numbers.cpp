#include "box_numbers.h"

#include "box_order.h"
#include "db/db_error.h"
#include "db/param.h"
#include "db/production.h"
#include "db/production_sql.h"
#include "kill_point.h"
#include "run_error.h"

#include <QHash>
#include <QSet>
#include <algorithm>

namespace hcs::sync {

namespace {

using db::Param;
namespace prod = db::production;

// Reads loteado's clustered key at the run's first lookup, where no survey has read it: a
// catalog that cannot be read leaves the server's order.
void read_box_order(RunContext& q) {
    if (box_order_read(q.catalog))
        return;
    db::ProductionQuery& qry = q.box_lookup;
    std::vector<LoteadoKeyPart> key;
    try {
        qry.set_sql(prod::kClusteredKeySql);
        qry.run();
        for (int i = 0, rows = qry.row_count(); i < rows; ++i, qry.next())
            key.push_back(
                {qry.field(QString::fromLatin1(prod::kColKeyColumn)).toStdString(),
                 qry.field(QString::fromLatin1(prod::kColKeyDescending)) == QStringLiteral("1")});
    } catch (const db::DbError&) {
        key.clear();
    }
    set_box_order(q.catalog, key);
}

// The number of values a statement for `n` texts binds: the next power of two, at most
// kBoxNumbersMaxRecords. The connection keeps each statement text it prepared, with its bound
// buffers, for its life: a run whose chunks come in many sizes then keeps a dozen of them, not
// one a size. The values beyond `n` repeat the last text, whose rows then come twice in a row
// with the same first one.
int values_for(int n) {
    int values = 1;
    while (values < n)
        values *= 2;
    return std::min(values, prod::kBoxNumbersMaxRecords);
}

// The first box of each of `texts` (distinct record numbers the binding passes as text) in one
// statement, into `found`; a text with no row gets none. False when the statement fails, or
// answers with a text it was not asked for: then nothing is taken from it.
bool ask_box_numbers(RunContext& q, const std::vector<QString>& texts,
                     QHash<QString, QString>& found) {
    std::string sql = prod::kBoxNumbersHeadSql;
    std::vector<Param> params;
    const int values = values_for(int(texts.size()));
    params.reserve(std::size_t(values));
    for (int i = 0; i < values; ++i) {
        if (i > 0)
            sql += ", ";
        sql += prod::kBoxNumbersRowSql;
        params.push_back(Param::varchar(texts[std::size_t(std::min(i, int(texts.size()) - 1))]));
    }
    sql += prod::kBoxNumbersTailSql;
    sql += q.catalog.box_numbers_order;
    db::ProductionQuery& qry = q.box_lookup;
    qry.set_sql(sql);
    QHash<QString, QString> first;
    try {
        qry.run(params);
        const QSet<QString> asked(texts.begin(), texts.end());
        const QString nhc_col = QString::fromLatin1(prod::kColBoxNhc);
        const QString caja_col = QString::fromLatin1(prod::kColNumCaja);
        for (int i = 0, rows = qry.row_count(); i < rows; ++i, qry.next()) {
            const QString nhc = qry.field(nhc_col);
            if (!asked.contains(nhc))
                return false;
            if (!first.contains(nhc))
                first.insert(nhc, qry.field(caja_col));
        }
    } catch (const Error&) {
        return false;
    }
    found.insert(first);
    return true;
}

} // namespace

QString box_number(RunContext& q, const TextBinding& binding, const RecordNumber& nhc) {
    db::ProductionQuery& qry = q.box_lookup;
    read_box_order(q);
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
    return qry.field(QString::fromLatin1(prod::kColNumCaja));
}

void box_numbers(RunContext& q, const TextBinding& binding, const RecordList& records, int first,
                 int count, std::vector<QString>& boxes) {
    boxes.clear();
    boxes.reserve(std::size_t(count));
    const int end = first + count;
    QHash<QString, QString> found; // the first box of each text a statement answered
    QSet<QString> answered;        // the texts such a statement asked for
    QSet<QString> one_by_one;      // the texts of a statement that failed
    const auto together = [&](const RecordNumber& nhc) {
        return binding.production_as_text(nhc) && !one_by_one.contains(nhc.text());
    };
    for (int i = first; i < end; ++i) {
        const RecordNumber& nhc = records[std::size_t(i)];
        if (together(nhc) && !answered.contains(nhc.text())) {
            read_box_order(q);
            std::vector<QString> texts;
            QSet<QString> asked;
            for (int k = i; k < end && int(texts.size()) < prod::kBoxNumbersMaxRecords; ++k) {
                const RecordNumber& r = records[std::size_t(k)];
                if (together(r) && !answered.contains(r.text()) && !asked.contains(r.text())) {
                    asked.insert(r.text());
                    texts.push_back(r.text());
                }
            }
            (ask_box_numbers(q, texts, found) ? answered : one_by_one).unite(asked);
        }
        if (!together(nhc)) {
            boxes.push_back(box_number(q, binding, nhc));
            continue;
        }
        boxes.push_back(found.value(nhc.text(), QStringLiteral("0")));
        kill_point("box_lookup");
    }
}

std::vector<QString> box_numbers(RunContext& q, const TextBinding& binding,
                                 const RecordList& records, int first, int count) {
    std::vector<QString> boxes;
    box_numbers(q, binding, records, first, count, boxes);
    return boxes;
}

} // namespace hcs::sync
