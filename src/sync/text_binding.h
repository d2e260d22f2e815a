#pragma once

#include "cascade.h"
#include "numbers.h"
#include "run_context.h"

#include <QSet>
#include <QString>

namespace hcs::sync {

using StockTable = cascade::Table;

// Which record numbers the statements that pass the record number as a number may pass it as
// text instead, with the same rows selected: a compare of a text column with a number cannot
// use the column's index, so the server converts every row (a scan per statement), while a
// text compare is one index lookup.
//
// Why it is exact. For a record number n in plain form (RecordNumber::plain) and a stored
// text s in plain form, s equals n as a number exactly when s and n are the same text. So the
// two compares can differ only on stored texts not in plain form ('042', ' 42', '42 ', '+42',
// '4.2e1', '42abc', 'abc' and so on). A survey finds, once per run, the numbers that such
// texts equal as the server itself compares them with a number; a record whose number is none
// of them, and is plain, selects by text exactly the rows it selects by number. On the stock
// server the text compare also keeps only stored texts equal byte for byte, so that the
// column's collation cannot widen it ('４２' under some collations). On the production server
// a value that its int conversion refuses makes the survey fail, and every record then keeps
// the number compare, whose failure on such a value is kept.
//
// Limits: rows another program writes during the run are not surveyed (a stored text not in
// plain form that appears after the survey can make a record pass by text where the number
// compare would also have matched that row); rows the run itself inserts are (inserted()).
// A table that could not be surveyed, or holds kSurveyLimit such numbers or more, passes every
// record number as a number.
class TextBinding {
public:
    // Every record number passed as a number.
    TextBinding() = default;

    // Surveys the two stock tables, and the production table loteado when `production` is
    // true, through q.stock and q.box_lookup. A survey statement that fails
    // leaves its table not surveyed; nothing is thrown.
    static TextBinding survey(RunContext& q, bool production);

    // Whether the stock statements on `table` for `nhc` may pass it as text.
    bool stock_as_text(StockTable table, const RecordNumber& nhc) const;
    // Whether the box-number lookup for `nhc` may pass it as text.
    bool production_as_text(const RecordNumber& nhc) const;

    // Keeps the survey of `table` true after the run inserted a row with `nhc`: a stored text
    // not in plain form is surveyed at once (one index lookup); when that fails, the table is
    // taken as not surveyed.
    void inserted(RunContext& q, StockTable table, const RecordNumber& nhc);

private:
    struct Known {
        bool surveyed = false;
        QSet<qint64> numbers; // that stored texts not in plain form equal as numbers
        bool allows(const RecordNumber& nhc) const;
    };
    Known& of(StockTable table) { return table == StockTable::Act ? act_ : pasv_; }
    const Known& of(StockTable table) const { return table == StockTable::Act ? act_ : pasv_; }

    Known act_;
    Known pasv_;
    Known production_;
};

} // namespace hcs::sync
