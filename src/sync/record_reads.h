#pragma once

// The parts of the per-record update (record_update.cpp) that the batch engine shares with it,
// so that a chunk's records are decided by the very code that decides a record on its own: a
// record's change, what its reads found, the decision made from them alone, and the catalog
// facts both read.

#include "cascade.h"
#include "numbers.h"
#include "run_context.h"
#include "stage.h"

#include <QString>
#include <optional>

namespace hcs::sync {

// A record's change, as the cascade decides it from the record's reads (a value: the run
// applies it, the dry run shows it): a step's update of the record's rows in `way.table` (the
// rows found by the number or the text as the binding says, updated by the table's key where
// it has one) or the insert fallback's row, with the new code and status text, and its log
// row's text and kind.
struct Change {
    cascade::Way way;
    RecordNumber nhc{QString()};
    qint64 code = 0;
    QString new_status;
    QString caja;                   // the box number of an insert; "" for an update
    QString log_text;               // the log row's description
    const char* log_kind = nullptr; // log::kKindUpdate or log::kKindInsert
    bool stands = false; // an insert whose identical row stands already: nothing is written
};

// What a record's reads found: the step whose lookup found a row first and that row's status,
// or none; with the insert fallback's lookup made, the table its row goes into and whether an
// identical row stands there; the box number of an insert.
struct RecordReads {
    const cascade::Step* step = nullptr;
    QString former;
    bool fallback = false; // no step found it and the fallback's lookup was made
    cascade::Table insert_table = cascade::Table::Act;
    bool stands = false;
    QString caja;
};

// The cascade's decision for `nhc`, from its reads alone: the found step's update, or the
// insert fallback's row; none when no step found it and no insert was looked for. `code` is
// the status code of `status`, as a number.
std::optional<Change> decide(const RecordNumber& nhc, const NewStatus& status, qint64 code,
                             const RecordReads& reads);

// Reads what the run needs of the stock tables' keys into q.catalog, at its first lookup (once
// a run; nothing is sent after that). A catalog that cannot be read leaves a table without
// key or order.
void read_stock_catalog(RunContext& q);

// Whether `step`'s first row may be read in the order of its table's primary key (the
// lookup as the record's binding gives it, with that order), or must be read with the
// number-bound lookup itself (db/stock_sql.h, kExplainPrefix). A step whose log does not name
// its first row's status reads it by key. The plan is read at the step's first use in the run,
// with `nhc`'s number; a table that sends the number-bound lookup is named once on the run's
// notices.
bool first_row_by_key(RunContext& q, const cascade::Step& step, const RecordNumber& nhc);

} // namespace hcs::sync
