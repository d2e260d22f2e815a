#include "box_numbers.h"

#include "db/db_error.h"
#include "db/param.h"
#include "db/production.h"
#include "db/production_sql.h"
#include "key_order.h"
#include "kill_point.h"
#include "run_error.h"

#include <QHash>
#include <QSet>

namespace hcs::sync {

namespace {

using db::Param;
namespace prod = db::production;

// Reads loteado's clustered key once a run, as the catalog gives it, into the order of the
// one-record lookup and that of the many-record join. Where the table has no clustered key or
// the catalog cannot be read, the lookup has no order (a heap's order is the server's, as the
// number-bound statement's is) and the join takes the heap's form.
void read_box_order(RunContext& q) {
    if (!q.catalog.box_number_sql.empty())
        return;
    db::ProductionQuery& qry = q.box_lookup;
    std::string order;
    std::string joined;
    try {
        qry.set_sql(prod::kClusteredKeySql);
        qry.run();
        for (int i = 0, rows = qry.row_count(); i < rows; ++i, qry.next()) {
            const std::string column =
                qry.field(QString::fromLatin1(prod::kColKeyColumn)).toStdString();
            const bool descending =
                qry.field(QString::fromLatin1(prod::kColKeyDescending)) == QStringLiteral("1");
            key_order::add(order, prod::kOrderBy, column, '[', ']', descending);
            std::string part;
            key_order::add(part, "", column, '[', ']', descending);
            joined += (joined.empty() ? prod::kOrderBy : ", ") +
                      std::string(prod::kBoxNumbersKeyOf) + part;
        }
    } catch (const db::DbError&) {
        order.clear();
        joined.clear();
    }
    q.catalog.box_number_sql = prod::kBoxNumberSql + order;
    q.catalog.box_numbers_order = joined.empty() ? prod::kBoxNumbersHeapSql : joined;
}

// The first box of each of `texts` (distinct record numbers the binding passes as text) in one
// statement, into `found`; a text with no row gets none. False when the statement fails, or
// answers with a text it was not asked for: then nothing is taken from it.
bool ask_box_numbers(RunContext& q, const std::vector<QString>& texts,
                     QHash<QString, QString>& found) {
    std::string sql = prod::kBoxNumbersHeadSql;
    std::vector<Param> params;
    params.reserve(texts.size());
    for (const QString& text : texts) {
        if (!params.empty())
            sql += ", ";
        sql += prod::kBoxNumbersRowSql;
        params.push_back(Param::varchar(text));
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
