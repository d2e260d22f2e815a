#pragma once

#include "db/settings.h"
#include "db/settings_keys.h"
#include "run_error.h"

#include <QString>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace hcs::db {
class ProductionConnection;
class ProductionQuery;
class StockQuery;
} // namespace hcs::db

namespace hcs::sync {

class RunJournal;
struct BatchSetup;

// Which way a run's records go: in chunks read, planned and written together in one
// transaction each (sync/batch_engine.h), or one at a time (update_record). The batch engine
// sends a record it cannot take, and a whole run whose servers it cannot trust with the plan,
// the per-record way.
using Engine = db::Engine;

// How a run behaves, as the settings give it; the defaults are those of the settings table
// (db/settings_keys.h).
struct RunOptions {
    // Seconds a run waits for the run lock that another copy holds (RunLock).
    int lock_timeout = db::default_number(db::Key::StockLockTimeout);
    // Whether a run surveys the tables so as to pass record numbers as text where that selects
    // the same rows (sync/text_binding.h); false passes them as numbers everywhere.
    bool text_lookups = db::default_on(db::Key::SyncTextLookups);
    // The stock server as "host:port", which names the run journals (sync/journal.h); days a
    // complete journal is kept; whether the next run sets an unfinished journal aside.
    QString stock_address;
    int journal_days = db::default_number(db::Key::SyncJournalDays);
    bool fresh = false;
    // How the operator asks for that (the command line's option), named where a journal is
    // refused; "": the refusal names no way to set it aside.
    QString fresh_option;
    // The automatic run leaves marking its journal complete to the caller (RunSummary::journal),
    // who does it once nothing of the run can still be lost: after the summary line, the last
    // thing before the program ends.
    bool complete_later = false;
    // [sync] engine.
    Engine engine = db::engine_named(db::default_value(db::Key::SyncEngine));
};

// A request from outside a run (a signal) that it stop. A run looks at it between two records,
// and while it waits for the run lock, and then ends as stopped: the record in hand is
// finished first (its write and its log row). request() may be called from a signal handler.
class StopRequest {
public:
    void request() noexcept { requested_.store(true, std::memory_order_relaxed); }
    bool requested() const noexcept { return requested_.load(std::memory_order_relaxed); }

private:
    std::atomic<bool> requested_{false};
    static_assert(std::atomic<bool>::is_always_lock_free);
};

// What a run reads of the servers' catalogs, once, at its first use (sync/record_update.cpp);
// each automatic run and each press of the re-run starts without it, so that a table's layout
// changed between runs is read anew.
struct CatalogFacts {
    bool stock_read = false;
    // By stock table (stock_hcs_act, stock_hcs_pasv): the order of the lookups whose first row
    // is read (" ORDER BY " and the primary key, or "" for a table without one), and the
    // statements that find a record's rows by its number and update each by the table's key
    // ("" where no key can be read: then each stored text by its bytes where `nhc` holds
    // strings, stock_by_bytes, or else the number-bound update).
    std::string stock_order[2];
    std::string stock_key_rows[2];
    std::string stock_key_update[2];
    int stock_key_parts[2] = {0, 0};
    // The primary key's parts, each with whether it is descending, and whether the key the rows
    // are updated by is that primary key; empty / false where the catalog shows none.
    std::vector<std::pair<std::string, bool>> stock_primary[2];
    bool stock_key_is_primary[2] = {false, false};
    bool stock_by_bytes[2] = {false, false};
    bool stock_innodb[2] = {false, false};
    // The row the run inserted, read back as stored by the key value the insert generated
    // (a single whole-number key); "" where the table has none.
    std::string stock_stored_by_key[2];
    // By step of the cascade (0 to 6): whether the order by the primary key is that of the
    // step's number-bound lookup (1), or the step sends that lookup itself (0); -1 until the
    // step's plan is read (only the steps whose log names the former status read it).
    int step_plan_in_key_order[7] = {-1, -1, -1, -1, -1, -1, -1};
    // The box-number lookup ordered by loteado's clustered key (as it is sent); "" until read.
    std::string box_number_sql;
    // What the batch engine found of the servers, read once a run at its first chunk
    // (sync/batch_engine.cpp); null until then.
    std::shared_ptr<BatchSetup> batch;
    // What follows the many-record box lookup's join: the same key as its ORDER BY, or the
    // heap's form (production_sql.h); read with box_number_sql.
    std::string box_numbers_order;
};

// What a run works with, by role. The connection and query objects belong to the caller (the
// main window) and outlive the run.
struct RunContext {
    db::ProductionConnection& production;
    db::ProductionQuery& box_lookup; // the box-number lookup of each inserted record
    // Daily batch, volume name, record-number list; the list is copied out whole before the
    // first record (record_list.h), so the query holds nothing while records are processed.
    db::ProductionQuery& batch_reads;
    // Every stock statement of a run, shared with the log writer: whoever uses it replaces its
    // whole statement first.
    db::StockQuery& stock;
    RunOptions options;
    // The journal of the run in progress, or nullptr (set by JournalInUse).
    RunJournal* journal = nullptr;
    // Looked at between records; nullptr: nothing asks a run to stop.
    const StopRequest* stop = nullptr;
    // Receives a line for whoever started the run (the job's log), such as that the run waits
    // for the run lock; empty: such lines are dropped.
    std::function<void(const QString&)> notice{};
    CatalogFacts catalog{};

    bool stop_requested() const { return stop != nullptr && stop->requested(); }
    // A point where a run may stop: throws RunStopped when a stop was asked for.
    void stop_point() const;
    void tell(const QString& line) const {
        if (notice)
            notice(line);
    }
};
inline void RunContext::stop_point() const {
    if (stop_requested())
        throw RunStopped();
}

} // namespace hcs::sync
