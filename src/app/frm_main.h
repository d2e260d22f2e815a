#pragma once

#include "connections.h"
#include "db/settings.h"
#include "exit_status.h"
#include "sync/run_context.h"
#include "sync/run_summary.h"

#include <QStringList>
#include <QWidget>
#include <memory>
#include <optional>

class QPlainTextEdit;
class QPushButton;
class QTimer;

namespace hcs::app {

// The program's one window, `Frm_main`. Creating it opens the connections (stock, production,
// mirror, in that order) and then performs the automatic run (FormCreate), all before it is
// first shown.
//
// The constructor throws (db::DbError, or any other error of the creation) when a stock
// connection cannot connect: the window is then gone without having been shown, the
// connections opened so far are closed, FormCreate has not run and log::Frm_main is cleared
// again. A production connection that cannot connect, and every error of the automatic run,
// is shown in the standard error box instead, and the window is created all the same.
class TFrm_main : public QWidget {
    Q_OBJECT

public:
    // `args`: the batch number and the stage code, the command line's arguments without its
    // options. When a stock connection cannot connect, `failed_connection` (when given)
    // receives which: "stock" or "mirror". `fresh` (--fresh): the first run sets an unfinished
    // or unusable run journal of its batch and stage aside.
    //
    // The runs look at stop_request() between records. A stopped automatic run writes its
    // summary line, shows no box and closes the window with kExitStopped; so does a stopped
    // press of the re-run.
    TFrm_main(const db::Settings& settings, QStringList args, QWidget* parent = nullptr,
              QString* failed_connection = nullptr, bool fresh = false);
    ~TFrm_main() override;

    // 0 while the automatic run has completed; 2 once it has ended with an error or left
    // records not updated or not logged; 3 once a run was stopped. The manual re-run changes it
    // only when it is stopped.
    ExitStatus exit_status() const noexcept { return exit_status_; }
    // Marks the journal of a clean automatic run complete: the program's last act before it
    // closes its connections, once the summary line is written and nothing of the run can be
    // lost any more (a retry started before this continues the journal and writes nothing).
    void complete_journal();

    // Whether a manual re-run is in progress (it lets window messages through).
    bool manual_run_active() const noexcept { return manual_run_active_; }

    // A stop signal arrived (StopSignals): outside a run the window closes, as when the user
    // closes it; a run going on stops by itself at its next record.
    void stop_signalled();

    // The window's parts, under their design names, in declaration order. All are owned by
    // the window and live as long as it does: the connections and queries are those of its
    // Connections (connections.h); the controls and the timer are its Qt children.
    db::StockConnection* UniC_tolvaren = nullptr;
    db::StockQuery* Qry_tolvaren_tmp = nullptr;
    db::ProductionConnection* con_norvelo = nullptr;
    db::ProductionQuery* qry_sql_server = nullptr;
    QTimer* tmr_cierra = nullptr;
    db::ProductionQuery* qry_sql_server_2 = nullptr;
    db::StockConnection* UniConnection1 = nullptr;
    QPushButton* btn1 = nullptr;
    QPlainTextEdit* mm1 = nullptr;
    QPlainTextEdit* mm2 = nullptr;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    class LogHostAdapter;
    class ManualRunViewAdapter;

    void create_members(const db::Settings& settings, bool fresh);
    void connect_at_load(QString& failed_connection);
    void stopped(const sync::RunSummary& summary);

    // The handlers.
    void FormCreate();
    void btn1Click();
    void tmr_cierraTimer();

    QStringList args_;
    std::unique_ptr<Connections> connections_;
    std::unique_ptr<LogHostAdapter> log_host_;
    std::unique_ptr<ManualRunViewAdapter> run_view_;
    std::optional<sync::RunContext> run_context_;
    ExitStatus exit_status_ = kExitCompleted;
    std::shared_ptr<sync::RunCompletion> completion_;
    bool manual_run_active_ = false;
    bool close_requested_ = false; // a close request arrived while the manual re-run ran
};

} // namespace hcs::app
