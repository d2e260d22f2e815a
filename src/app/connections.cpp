/*
 * Builds the database objects of a start from the settings, opens their connections in a fixed
 * order and hands them to a run. The object is constructed first, then opened, and only then asked
 * for its link warnings, which read the state of the two stock-side links. A production connection
 * that fails does not end the opening, so the run is given that connection itself along with the
 * queries.
 */
#include "connections.h"

#include "link_warnings.h"
#include "usage.h"

namespace hcs::app {

// Members are initialised in the order the class declares them, not the order written here. Each
// query must stay declared after its connection, which its constructor takes.
Connections::Connections(const db::Settings& settings)
    : UniC_tolvaren(QStringLiteral("UniC_tolvaren"), settings.stock),
      Qry_tolvaren_tmp(QStringLiteral("Qry_tolvaren_tmp"), UniC_tolvaren),
      con_norvelo(QStringLiteral("con_norvelo"), settings.production),
      qry_sql_server(QStringLiteral("qry_sql_server"), con_norvelo),
      qry_sql_server_2(QStringLiteral("qry_sql_server_2"), con_norvelo),
      UniConnection1(QStringLiteral("UniConnection1"), settings.stock_mirror,
                     QStringLiteral("mirror")) {}

void Connections::open(QString& failed,
                       const std::function<void(const db::DbError&)>& production_failed) {
    // Set before connecting, so that the name is already in place when connect() throws.
    failed = QStringLiteral("stock");
    UniC_tolvaren.connect();
    failed = QStringLiteral("mirror");
    try {
        con_norvelo.connect();
    } catch (const db::DbError& e) {
        // Only db::DbError ends here; any other exception leaves open() before the mirror is
        // tried.
        production_failed(e);
    }
    // Nothing uses the mirror server, but a start without it is refused.
    UniConnection1.connect();
    failed.clear();
}

QStringList Connections::link_warnings(const db::Settings& settings) const {
    // The qualification is needed: plain link_warnings would find this member, not the free
    // function.
    return app::link_warnings(
        {{UniC_tolvaren.link(), settings.stock.tls, UniC_tolvaren.encrypted()},
         {UniConnection1.link(), settings.stock_mirror.tls, UniConnection1.encrypted()}},
        settings.production);
}

sync::RunContext Connections::run_context(const db::Settings& settings, bool fresh,
                                          const sync::StopRequest* stop,
                                          std::function<void(const QString&)> notice) {
    return sync::RunContext{.production = con_norvelo,
                            .box_lookup = qry_sql_server,
                            .batch_reads = qry_sql_server_2,
                            .stock = Qry_tolvaren_tmp,
                            .options = run_options(settings, fresh),
                            .stop = stop,
                            .notice = std::move(notice)};
}

sync::RunOptions run_options(const db::Settings& settings, bool fresh) {
    // The stock address joins host and port, as in "localhost:3306".
    return sync::RunOptions{
        .lock_timeout = settings.lock_timeout,
        .text_lookups = settings.text_lookups,
        .stock_address = settings.stock.host + u':' + QString::number(settings.stock.port),
        .journal_days = settings.journal_days,
        .fresh = fresh,
        .fresh_option = QString::fromLatin1(kFreshOption),
        .engine = settings.engine,
    };
}

} // namespace hcs::app
