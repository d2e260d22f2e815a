#pragma once

#include "record_hooks.h"
#include "record_list.h"
#include "record_update.h"
#include "run_context.h"
#include "stage.h"
#include "text_binding.h"

#include <QString>
#include <cstdint>
#include <string>

namespace hcs::sync {

// What the batch engine found of the stock server, once a run (RunContext::catalog.batch): why
// the run's records go one at a time ("" when they may go in chunks), and the statements made
// from the catalog for each stock table (by index: stock_hcs_act, stock_hcs_pasv).
struct BatchSetup {
    QString refused;
    std::string read_sql[2];   // the chunk's locking read (sync/batch_engine.cpp)
    std::string plain_read[2]; // the same without FOR UPDATE, for a dry run
    std::string update_sql[2]; // the update of the chunk's rows by primary key
    int key_parts[2] = {0, 0};
    // Whether `nhc` holds whole numbers in their own digits: a record number in plain form then
    // selects the same rows by text or as a number, surveyed or not.
    bool whole[2] = {false, false};
    // By step number (1 to 7): whether the step's first row is the first by primary key
    // (first_row_by_key); where it is not, a record whose candidate rows there differ in their
    // status goes on its own, whose lookup reads the first row as the server gives it.
    bool order_known[8] = {true, true, true, true, true, true, true, true};
    // The session of the stock connection whose transactions are read committed; 0: none yet.
    std::uint64_t read_committed_session = 0;
    // Records a chunk takes next: sized so that the chunk holds its row locks for about
    // kLockMs, measured on each chunk (the link's round trips apart from the server's work on
    // the records; where the round trips alone take that long, kMostRecords).
    int chunk_size = 0;
};

// The batch engine: update_records() on Engine::Batch. The records go in chunks of consecutive
// records of the list, each chunk read, decided and written in one transaction on the stock
// connection, with each record's change the one update_record() makes from the same rows: the
// stock server answers every compare (the lookups' text compare under `nhc`'s own collation, the
// exact compare, each step's condition on `activo`, the insert fallback's identical row) in one
// locking read per table, the cascade (decide()) runs over those answers, and the updates (by
// primary key), the inserts and the log rows go in one statement per table each, then COMMIT.
//
// A chunk takes a record whose number is plain, that the survey passes as text in both stock
// tables (or whose table's `nhc` holds whole numbers) and that the journal holds nothing of; any
// other record goes through update_record() in its place between chunks, as does the second record
// of a chunk with the same number (it starts the next chunk, which reads what the first wrote). The
// box numbers of a chunk come from box_numbers() before its transaction, read for as many records
// as a chunk may take from the chunk's first, so that the next chunks find theirs read; should a
// lookup throw, the chunk is cut before its record, which then goes on its own (and throws the same
// way).
//
// A chunk whose statement fails, whose write the server warns about (a value truncated or
// converted), or whose connection is lost before COMMIT is rolled back and its records go
// through update_record() one by one: each outcome, log row and count is then that of the
// per-record way. A COMMIT whose answer is lost is read back on a new session by the chunk's
// log rows (all of them stand: committed; none: its records go one at a time; anything else
// throws RunError, since what the server kept cannot be told). With a journal, the chunk's
// records that write are journaled together before COMMIT and finished together after it.
//
// The whole run goes one record at a time, said once on the run's notices, when the batch
// engine cannot make its plan exact or its chunk atomic: a stock table or logs not InnoDB, a
// stock table without a primary key of whole numbers the account can see (the key the rows are
// updated by), a trigger on the tables the account can see, a server without JSON_TABLE, text
// lookups off, or log rows that go through another connection. Where a step's first row is not read
// in primary-key order (its plan is no scan of the primary key), a record whose rows that step
// would take differ in their status goes on its own in its place: the others' first row names the
// same status whatever the order.
void update_records_in_chunks(RunContext& q, TextBinding& binding, const RecordList& records,
                              const NewStatus& status, Fallback fallback, bool dry_run,
                              const RecordHooks& hooks);

// The lock time a chunk is sized for, from its locking read's send to COMMIT's answer.
inline constexpr int kLockMs = 40;
// The most records a chunk takes (the production server's parameters a statement bound a box
// number lookup of a chunk).
inline constexpr int kMostRecords = 2000;

} // namespace hcs::sync
