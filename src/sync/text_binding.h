#pragma once

#include "cascade.h"
#include "numbers.h"
#include "run_context.h"

#include <QSet>
#include <QString>
#include <cstdint>
#include <vector>

namespace hcs::sync {

class RunLock;

// Which record numbers the statements that pass the record number as a number may pass it as
// text instead, with the same rows selected: a compare of a text column with a number cannot
// use the column's index, so the server converts every row (a scan per statement), while a
// text compare is one index lookup.
//
// Why it is exact. For a record number n in plain form (RecordNumber::plain) and a stored text
// s in plain form, s equals n as a number exactly when s and n are the same text (at most 15
// digits: the same on either reading the server may make of a number, DECIMAL or double). So
// the two compares can differ only on stored texts not in plain form ('042', ' 42', '42 ',
// '+42', '4.2e1', '42abc', 'abc', a long decimal and so on). The survey asks the server, once
// per batch, which of the batch's record numbers equal such a text by the very compare the
// number-bound statements make (`nhc = ?` with a number); nothing about that compare is worked
// out here. A record that is plain and none of those selects by text exactly the rows it selects
// by number. On the stock server the text compare also keeps only stored texts equal byte for
// byte, so that the column's collation cannot widen it ('４２' under some collations). On the
// production server a value that its int conversion refuses makes the survey fail, and every
// record then keeps the number compare, whose failure on such a value is kept.
//
// Limits: rows another program writes during the run are not surveyed (a stored text not in
// plain form that appears after the survey can make a record pass by text where the number
// compare would also have matched that row); rows the run itself inserts are (inserted()).
// A stock table that could not be surveyed (a server without JSON_TABLE among the causes), and
// loteado when it holds production::kSurveyLimit such numbers or more, pass every record number
// as a number.
class TextBinding {
public:
    // Every record number passed as a number.
    TextBinding() = default;

    // Surveys the two stock tables for the record numbers of `records` (a batch's list), and
    // the production table loteado when `production` is true, through q.stock and
    // q.box_lookup. A survey statement that fails leaves its table not surveyed; nothing is
    // thrown. The run's first survey of loteado also reads loteado's clustered key for the
    // box-number lookups, in the same request (box_order.h).
    static TextBinding survey(RunContext& q, bool production,
                              const std::vector<RecordNumber>& records);

    // survey() for a run that holds `lock`, with text lookups on (q.options.text_lookups;
    // otherwise every record number is passed as a number and nothing is sent). A survey that
    // lost its connection (a statement that timed out among the causes) has lost the lock with
    // it: the lock is taken again at once, so that the next record does not survey once more
    // for it, and the tables it could not survey pass their record numbers as numbers. Only
    // when another copy held the lock meanwhile (it may have written since) is the survey made
    // again.
    static TextBinding survey_holding(RunLock& lock, RunContext& q, bool production,
                                      const std::vector<RecordNumber>& records);

    // Whether the stock statements on `table` for `nhc` may pass it as text.
    bool stock_as_text(cascade::Table table, const RecordNumber& nhc) const;
    // Whether the box-number lookup for `nhc` may pass it as text.
    bool production_as_text(const RecordNumber& nhc) const;

    // Keeps the survey of both tables true after the run inserted a row with `nhc` into `table`,
    // whose key value the insert generated is `insert_id` (0: none): the row is read back as
    // stored (a trigger may have rewritten `nhc`), and a stored text not in plain form is
    // surveyed at once in both tables (a trigger may have copied it into the other; one index
    // lookup each). Where the row cannot be read back so (no single whole-number key, no value
    // generated), or a statement fails, both tables are taken as not surveyed: what a trigger
    // did cannot be seen.
    void inserted(RunContext& q, cascade::Table table, const RecordNumber& nhc,
                  std::uint64_t insert_id = 0);

private:
    struct Known {
        bool surveyed = false;
        QSet<qint64> numbers; // that stored texts not in plain form equal as numbers
        bool allows(const RecordNumber& nhc) const;
    };
    Known& of(cascade::Table table) { return table == cascade::Table::Act ? act_ : pasv_; }
    const Known& of(cascade::Table table) const {
        return table == cascade::Table::Act ? act_ : pasv_;
    }

    // The plain record numbers of the batch as the survey binds them: JSON arrays that each
    // fit the server's packet (sync/survey_chunks.h).
    std::vector<QString> batch_;
    Known act_;
    Known pasv_;
    Known production_;
};

} // namespace hcs::sync
