/*
 * Counts what became of a run's records and turns the counts into text: a Spanish message of
 * several lines, and a single line of key=value fields. Outcomes are added record by record, and
 * the texts then read the summary without changing it. A run that ends before it starts gets a
 * summary with its reason and error, from which the same line can be written.
 */
#include "run_summary.h"

#include <cstdlib>

namespace hcs::sync {

namespace {

constexpr int kNamedRecords = 10;

// Twelve numbers give the first ten and " y 2 más"; exactly ten give no tail, and a shorter list
// is joined whole.
QString first_few(const QStringList& nhcs) {
    QString out = nhcs.mid(0, kNamedRecords).join(QStringLiteral(", "));
    if (nhcs.size() > kNamedRecords)
        out += QStringLiteral(" y %1 más").arg(nhcs.size() - kNamedRecords);
    return out;
}

} // namespace

QString summary_message(const RunSummary& summary) {
    QStringList lines;
    if (summary.error.isEmpty())
        lines << QStringLiteral("El lote %1 no se actualizó por completo.").arg(summary.lote);
    else
        lines << QStringLiteral("El lote %1 se detuvo tras %2 de %3 HC.")
                     .arg(summary.lote, QString::number(summary.done),
                          QString::number(summary.records));
    lines << QStringLiteral("HC sin actualizar: %1 de %2.")
                 .arg(summary.not_updated.size())
                 .arg(summary.records);
    // The names extend the count line just added, so they must follow it directly.
    if (!summary.not_updated.isEmpty())
        lines.last() += QStringLiteral(" %1.").arg(first_few(summary.not_updated));
    lines << QStringLiteral("Cambios sin su fila en logs: %1.").arg(summary.without_log.size());
    if (!summary.without_log.isEmpty())
        lines.last() += QStringLiteral(" %1.").arg(first_few(summary.without_log));
    return lines.join(u'\n');
}

// The first match wins, so the order of the tests is the rule. not_started() may fill in an error
// as well, and such a run must read as "not_started", not "error".
const char* RunSummary::result() const {
    if (!not_started.isEmpty())
        return "not_started";
    if (!refused.isEmpty())
        return "refused";
    if (stopped)
        return "stopped";
    if (!error.isEmpty())
        return "error";
    if (already_done)
        return "already_done";
    if (daily_batch)
        return "daily_batch";
    if (dry_run)
        return "dry_run";
    return clean() ? "completed" : "incomplete";
}

namespace {

// ISO 8601, local time with its offset from UTC: 2024-03-05T09:00:07+01:00.
QString started_text(const QDateTime& t) {
    // A summary whose start was never set is given the present time.
    const QDateTime local = t.isValid() ? t : QDateTime::currentDateTime();
    const int offset = local.offsetFromUtc();
    // The sign is written apart, so the division works on the absolute value: an offset of -12600
    // s gives 210 minutes, hence -03:30.
    const int minutes = std::abs(offset) / 60;
    return local.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")) + (offset < 0 ? u'-' : u'+') +
           QStringLiteral("%1:%2")
               .arg(minutes / 60, 2, 10, QChar(u'0'))
               .arg(minutes % 60, 2, 10, QChar(u'0'));
}

} // namespace

QString summary_line(const RunSummary& s) {
    // Joined, not filled in with arg(): a batch or stage text may hold "%1" itself.
    const auto n = [](qsizetype v) { return QString::number(v); };
    // Milliseconds as seconds with three decimals and a point in any locale: 1234 gives 1.234.
    const auto secs = [](qint64 ms) {
        return QString::number(static_cast<double>(ms) / 1000.0, 'f', 3);
    };
    // Takes the reason in the same order as result(), so that both fields speak of the same case.
    const QString reason = !s.not_started.isEmpty() ? s.not_started : s.refused;
    return QStringLiteral("actualiza_hcs: started=") + started_text(s.started) +
           QStringLiteral(" batch=") + log::quoted(s.lote) + QStringLiteral(" stage=") +
           log::quoted(s.tarea) + QStringLiteral(" result=") + QLatin1StringView(s.result()) +
           (reason.isEmpty() ? QString() : QStringLiteral(" reason=") + reason) +
           QStringLiteral(" records=") + n(s.records) + QStringLiteral(" changed=") +
           n(s.changed()) + QStringLiteral(" updated=") + n(s.updated) +
           QStringLiteral(" inserted=") + n(s.inserted) + QStringLiteral(" found_by_no_step=") +
           n(s.found_by_no_step) + QStringLiteral(" not_updated=") + n(s.not_updated.size()) +
           QStringLiteral(" without_log=") + n(s.without_log.size()) + QStringLiteral(" waited=") +
           secs(s.waited_ms) + QStringLiteral(" seconds=") + secs(s.milliseconds) +
           QStringLiteral(" resumed=") + n(s.resumed) + QStringLiteral(" already=") + n(s.already);
}

// A record no step found is counted as such whatever its outcome, so it can also appear under
// inserted, already or not_updated. UpdatedNoLog falls through because the change was made: it
// counts as a change and is also listed as lacking its log row.
void tally(RunSummary& s, const QString& nhc, RecordOutcome outcome, FoundBy found_by) {
    if (found_by == FoundBy::NoStep)
        ++s.found_by_no_step;
    switch (outcome) {
    case RecordOutcome::UpdatedNoLog:
        s.without_log.append(nhc);
        [[fallthrough]];
    case RecordOutcome::Updated:
        // FoundBy::Unknown counts as updated here; NoStep with a change made means the insert
        // fallback ran.
        ++(found_by == FoundBy::NoStep ? s.inserted : s.updated);
        break;
    case RecordOutcome::AlreadyDone:
        ++s.already;
        break;
    case RecordOutcome::NotFound:
    case RecordOutcome::NotUpdated:
        s.not_updated.append(nhc);
        break;
    }
}

RunSummary not_started(const QStringList& args, const QString& reason, const QString& error) {
    RunSummary s;
    // value() gives an empty text for a missing argument, so a command line with too few arguments
    // can still be reported.
    s.lote = args.value(0);
    s.tarea = args.value(1);
    s.not_started = reason;
    s.error = error;
    s.started = QDateTime::currentDateTime();
    return s;
}

} // namespace hcs::sync
