#pragma once

#include "numbers.h"
#include "record_list.h"
#include "run_context.h"
#include "text_binding.h"

#include <QString>
#include <vector>

namespace hcs::sync {

// The box number the insert fallback gives record `nhc`: NumCaja of its first row in loteado
// (by the clustered key where the table has one, as the catalog gives it at the first lookup
// of the run), "" for NULL, "0" when the record has no row; bound as text where `binding` says
// the text compare selects the same rows, as a number otherwise. A failed lookup leaves the
// query closed, and counting its rows then raises the closed-query error (kept on purpose:
// that text, not the server's message, is what the operator has always been shown), thrown
// as db::DbError, which ends the run.
QString box_number(RunContext& q, const TextBinding& binding, const RecordNumber& nhc);

// The box numbers of `count` records of `records` from `first`, in their order, each the one
// box_number() gives. Throws as box_number() does, at the first record whose lookup fails;
// `boxes` then holds those of the records before it.
//
// The records `binding` passes as text are looked up together, one statement for up to
// production::kBoxNumbersMaxRecords of them (the first such record not yet answered and those
// after it), sent when the walk through the records reaches that record; the server compares
// and orders as in box_number(). Each other record, and each record of a statement that
// failed, goes through box_number() in its place.
void box_numbers(RunContext& q, const TextBinding& binding, const RecordList& records, int first,
                 int count, std::vector<QString>& boxes);
std::vector<QString> box_numbers(RunContext& q, const TextBinding& binding,
                                 const RecordList& records, int first, int count);

} // namespace hcs::sync
