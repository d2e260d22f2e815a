#pragma once

#include "db/db_error.h"
#include "db/production.h"
#include "db/settings.h"
#include "db/stock.h"
#include "sync/run_context.h"

#include <QString>
#include <QStringList>
#include <functional>

namespace hcs::app {

// The connections of a start and their query objects, under their design names, made from the
// settings in this order; nothing is opened until open(). The window and the dry run both work
// on one. The queries are destroyed before the connections they run on.
class Connections {
public:
    explicit Connections(const db::Settings& settings);
    Connections(const Connections&) = delete;
    Connections& operator=(const Connections&) = delete;

    // Opens the stock, production and mirror connections, in that order. A stock server that
    // cannot be connected ends the opening: its error goes on, and `failed` names which
    // ("stock" or "mirror") when open() throws; it is "" when open() returns. A production
    // connection that fails with db::DbError is handed to `production_failed` and the opening
    // goes on: the run opens it again first thing, and reports it if it fails again.
    void open(QString& failed, const std::function<void(const db::DbError&)>& production_failed);

    // Once the stock connections are open: a line for each link of `settings` (the ones these
    // connections were made from) that is not verified (link_warnings.h).
    QStringList link_warnings(const db::Settings& settings) const;

    // A run on these objects, as `settings` say; `fresh` sets an unfinished run journal aside
    // at the first run. `stop` and `notice` as in sync::RunContext.
    sync::RunContext run_context(const db::Settings& settings, bool fresh,
                                 const sync::StopRequest* stop,
                                 std::function<void(const QString&)> notice);

    db::StockConnection UniC_tolvaren;    // the stock server
    db::StockQuery Qry_tolvaren_tmp;      // every stock statement of a run, and the log rows
    db::ProductionConnection con_norvelo; // the production server
    db::ProductionQuery qry_sql_server;   // the box-number lookup of each inserted record
    db::ProductionQuery qry_sql_server_2; // daily batch, volume name, record-number list
    db::StockConnection UniConnection1;   // the mirror, which must be reachable at start
};

// How the runs of a start behave, from the settings; `fresh` sets an unfinished run journal
// aside at the first run.
sync::RunOptions run_options(const db::Settings& settings, bool fresh);

} // namespace hcs::app
