#include "dry_run.h"

#include "connections.h"
#include "db/settings.h"
#include "error_text.h"
#include "exit_status.h"
#include "job_log.h"
#include "stop_signals.h"
#include "sync/automatic_run.h"

#include <QCoreApplication>
#include <cstdio>
#include <memory>

namespace hcs::app {

namespace {

// One field of a line, escaped (a tab or a line end inside it would move the columns).
QString field(const QString& text) {
    return sync::printable(text);
}

void out_line(const QStringList& fields) {
    std::fprintf(stdout, "%s\n", fields.join(u'\t').toLocal8Bit().constData());
}

// The error text goes out twice: as a readable line, and inside the summary line, where `reason`
// names the phase that failed.
int start_failed(const QStringList& args, const QString& reason, const std::exception& e) {
    job_line(QStringLiteral("actualiza_hcs: ") + error_message(e));
    job_line(sync::summary_line(sync::not_started(args, reason, error_message(e))));
    return kExitStartFailed;
}

} // namespace

int dry_run(const QStringList& args, bool fresh) {
    db::Settings settings;
    try {
        settings = db::load_settings(QCoreApplication::applicationDirPath());
    } catch (const std::exception& e) {
        return start_failed(args, QStringLiteral("settings"), e);
    }
    Connections connections(settings);
    QString failed;
    try {
        // The run opens a production connection that failed again first thing, and reports it
        // if it fails again.
        connections.open(failed, [](const db::DbError& e) {
            job_line(QStringLiteral("actualiza_hcs: ") + e.message());
        });
    } catch (const std::exception& e) {
        return start_failed(args, failed, e);
    }
    for (const QString& line : connections.link_warnings(settings))
        job_line(line);

    const StopSignals stop_signals;
    sync::RunContext context = connections.run_context(settings, fresh, &stop_request(), job_line);
    bool header = false;
    const auto planned = [&](const QString& nhc, sync::RecordOutcome outcome,
                             const sync::PlannedChange& plan) {
        if (!header) {
            out_line({"nhc", "found_by", "table", "former_status", "new_status", "box"});
            header = true;
        }
        const std::optional<sync::Change>& change = plan.change;
        QString found_by = !change || change->way.insert
                               ? QStringLiteral("insert")
                               : QStringLiteral("step %1").arg(change->way.step);
        if (plan.resumed)
            found_by = QStringLiteral("resumed"); // a retry takes it over from the journal
        else if (outcome == sync::RecordOutcome::AlreadyDone)
            found_by = QStringLiteral("already"); // its insert's row stands: nothing is written
        if (outcome == sync::RecordOutcome::NotUpdated)
            found_by = QStringLiteral("failed"); // a read failed: a run would leave it alone
        out_line({field(nhc), found_by,
                  change ? QString::fromUtf8(sync::cascade::table_sql(change->way.table).name)
                         : QString(),
                  field(change ? change->way.former : QString()), field(plan.new_status),
                  field(change ? change->caja : QString())});
    };
    const sync::RunSummary summary = sync::automatic_run(context, args, {}, planned);
    std::fflush(stdout);
    if (!summary.error.isEmpty())
        job_line(QStringLiteral("actualiza_hcs: ") + summary.error);
    job_line(sync::summary_line(summary));
    if (summary.stopped)
        return kExitStopped;
    return summary.clean() ? kExitCompleted : kExitRunFailed;
}

} // namespace hcs::app
