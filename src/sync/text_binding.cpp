/*
 * Decides, table by table, which record numbers may be compared as text. survey() collects the
 * numbers that oddly written stored texts equal, the two query methods refuse those numbers, and
 * inserted() extends the set as the run adds rows. A failed survey puts its table back to the
 * default state, in which each number is passed as a number.
 */
#include "text_binding.h"

#include "db/db_error.h"
#include "db/param.h"
#include "db/production.h"
#include "db/production_sql.h"
#include "db/stock.h"
#include "db/stock_sql.h"
#include "numbers.h"

namespace hcs::sync {

namespace {

namespace stock_sql = db::stock;
namespace production_sql = db::production;

// Adds a survey's number to `into`. false when it is no whole number (it cannot be, but a
// survey that cannot be read is no survey).
bool add_number(const QString& value, QSet<qint64>& into) {
    const std::optional<qint64> n = parse_whole_number(value);
    if (n)
        into.insert(*n);
    return n.has_value();
}

bool read_numbers(const db::StockQuery& t, QSet<qint64>& into) {
    const QString column = QString::fromLatin1(stock_sql::kColSurveyNumber);
    for (int i = 0; i < t.row_count(); ++i)
        if (!add_number(t.field(i, column), into))
            return false;
    return true;
}

// Rows are read through a cursor here, not by index, so the loop moves it with next() and leaves
// it past the last row.
bool read_numbers(db::ProductionQuery& p, QSet<qint64>& into) {
    const QString column = QString::fromLatin1(production_sql::kColSurveyNumber);
    for (int i = 0, rows = p.row_count(); i < rows; ++i, p.next())
        if (!add_number(p.field(column), into))
            return false;
    return true;
}

} // namespace

bool TextBinding::Known::allows(const RecordNumber& nhc) const {
    // With '042' stored, the set holds 42: record 42 is then passed as a number, since a text
    // compare would miss that row. plain() is tested before number() is dereferenced.
    return surveyed && nhc.plain() && !numbers.contains(*nhc.number());
}

TextBinding TextBinding::survey(RunContext& q, bool production,
                                const std::vector<RecordNumber>& records) {
    TextBinding b;
    QStringList plain;
    for (const RecordNumber& r : records)
        if (r.plain())
            plain << QString::number(*r.number());
    // Records 42, 043 and 7 give [42,7]; 043 is left out because it is not plain and is never
    // passed as text.
    b.batch_ = u'[' + plain.join(u',') + u']';
    db::StockQuery& t = q.stock;
    for (const cascade::Table table : {cascade::Table::Act, cascade::Table::Pasv}) {
        Known& k = b.of(table);
        try {
            t.set_sql(cascade::table_sql(table).survey_sql);
            t.run({db::Param::text(b.batch_)});
            // A false result may leave some numbers in the set, but allows() ignores them while
            // surveyed is false.
            k.surveyed = read_numbers(t, k.numbers);
        } catch (const db::DbError&) {
            k = Known{};
        }
    }
    if (production) {
        // batch_reads may hold the batch's record list, so the survey goes through box_lookup.
        db::ProductionQuery& p = q.box_lookup;
        Known& k = b.production_;
        try {
            p.set_sql(production_sql::kSurveySql);
            p.run();
            const int rows = p.row_count();
            // A result that reaches the limit may be cut short, so it does not count as a survey.
            if (rows < production_sql::kSurveyLimit)
                k.surveyed = read_numbers(p, k.numbers);
        } catch (const db::DbError&) {
            k = Known{};
        }
    }
    return b;
}

bool TextBinding::stock_as_text(cascade::Table table, const RecordNumber& nhc) const {
    return of(table).allows(nhc);
}

bool TextBinding::production_as_text(const RecordNumber& nhc) const {
    return production_.allows(nhc);
}

void TextBinding::inserted(RunContext& q, cascade::Table table, const RecordNumber& nhc) {
    Known& k = of(table);
    // A plain text equals a plain number only when both are the same text, so such a row cannot
    // change the answer.
    if (!k.surveyed || nhc.plain())
        return;
    db::StockQuery& t = q.stock;
    try {
        t.set_sql(cascade::table_sql(table).survey_text_sql);
        // Inserting '042' adds 42 to the set when the batch holds 42; from then on that record is
        // passed as a number.
        t.run({db::Param::text(batch_), db::Param::text(nhc.text())});
        if (!read_numbers(t, k.numbers))
            k = Known{};
    } catch (const db::DbError&) {
        k = Known{};
    }
}

} // namespace hcs::sync
