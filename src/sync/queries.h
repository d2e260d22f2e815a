#pragma once

#include "db/settings.h"

namespace hcs::db {
class ProductionConnection;
class ProductionQuery;
class StockQuery;
} // namespace hcs::db

namespace hcs::sync {

// The main window's connection and query objects that a run uses; all owned by the window.
// qry_sql_server_2 holds the record-number list for the whole of a batch, so nothing else may
// use it while records are processed.
struct Queries {
    db::ProductionConnection& con_norvelo;
    db::ProductionQuery& qry_sql_server;   // box-number lookup
    db::ProductionQuery& qry_sql_server_2; // daily batch, volume name, record-number list
    db::StockQuery& Qry_tolvaren_tmp;      // every stock statement, shared with the log writer
    // Seconds a run waits for the run lock that another copy holds (RunLock).
    int lock_timeout = db::StockServer{}.lock_timeout;
    // Whether a run surveys the tables so as to pass record numbers as text where that selects
    // the same rows (sync/text_binding.h); false passes them as numbers everywhere.
    bool text_lookups = true;
};

} // namespace hcs::sync
