#pragma once

#include <QString>

namespace hcs::db {
class ProductionConnection;
class ProductionQuery;
class StockQuery;
} // namespace hcs::db

namespace hcs::sync {

class RunJournal;

// How a run behaves, as the settings give it; the defaults are the settings' defaults.
struct RunOptions {
    // Seconds a run waits for the run lock that another copy holds (RunLock).
    int lock_timeout = 300;
    // Whether a run surveys the tables so as to pass record numbers as text where that selects
    // the same rows (sync/text_binding.h); false passes them as numbers everywhere.
    bool text_lookups = true;
    // The stock server as "host:port", which names the run journals (sync/journal.h); days a
    // complete journal is kept; whether the next run sets an unfinished journal aside.
    QString stock_address;
    int journal_days = 30;
    bool fresh = false;
};

// What a run works with, by role. The connection and query objects belong to the caller (the
// main window) and outlive the run.
struct RunContext {
    db::ProductionConnection& production;
    db::ProductionQuery& box_lookup;  // the box-number lookup of each inserted record
    db::ProductionQuery& batch_reads; // daily batch, volume name, record-number list
    // Every stock statement of a run, shared with the log writer: whoever uses it replaces its
    // whole statement first.
    db::StockQuery& stock;
    RunOptions options;
    // The journal of the run in progress, or nullptr (set by JournalInUse).
    RunJournal* journal = nullptr;
};
// batch_reads holds the record-number list for the whole of a batch, so nothing else may use
// it while records are processed.

} // namespace hcs::sync
