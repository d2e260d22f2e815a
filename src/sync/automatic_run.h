#pragma once

#include "queries.h"

#include <QString>
#include <QStringList>

namespace hcs::sync {

// What an automatic run that reached its end did.
struct RunSummary {
    bool daily_batch = false;
    int records = 0;
    QStringList not_updated; // record numbers left unchanged by a failed statement
    QStringList without_log; // record numbers changed whose log row could not be written
    bool clean() const { return not_updated.isEmpty() && without_log.isEmpty(); }
};

// The automatic run for the command-line arguments `args` (argument 1 the batch number,
// argument 2 the stage code, further ones ignored; the program name is not included). Sets
// the globals `lote` and `tarea`. Throws db::DbError for an error that ends the run; the
// records before it stay changed.
RunSummary automatic_run(Queries& q, const QStringList& args);

// The Spanish text that reports a run that was not clean: how many records were not updated
// and how many changes lack their log row, naming the first few of each.
QString summary_message(const RunSummary& summary);

} // namespace hcs::sync
