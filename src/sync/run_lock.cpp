/*
 * Holds a named lock of the stock server for as long as the object lives. The constructor and
 * keep() both go through take(), which asks, waits and asks again until the lock is granted or the
 * time is up. The session number noted there ties the two ends together: keep() compares it with
 * the connection's current one, and the destructor releases in that session alone. Each step
 * replaces the statement of the shared query.
 */
#include "run_lock.h"

#include "db/db_error.h"
#include "db/stock.h"
#include "db/stock_sql.h"
#include "run_error.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QScopeGuard>
#include <QThread>
#include <algorithm>
#include <string>
#include <utility>

namespace hcs::sync {

namespace {

constexpr int kPollMs = 100;

} // namespace

RunLock::RunLock(db::StockQuery& query, int wait_seconds, std::function<void()> while_waiting,
                 std::function<void(const QString&)> on_wait)
    : query_(query), wait_seconds_(wait_seconds), while_waiting_(std::move(while_waiting)),
      on_wait_(std::move(on_wait)) {
    take(false);
}

bool RunLock::keep() {
    // An unchanged session still owns the lock, so the usual call before a record costs no
    // statement.
    if (query_.connection().sessions() == session_)
        return false;
    try {
        // A RunError from a wait that ran out is not caught below and leaves keep(), which ends
        // the run.
        take(true);
        return true;
    } catch (const db::DbError&) {
        // The server cannot be asked now: the record's own statements meet the same fault and
        // report it, and the lock is asked for again before the next record.
        return false;
    }
}

void RunLock::take(bool lost) {
    const QDeadlineTimer deadline{std::chrono::seconds(wait_seconds_)};
    QElapsedTimer waiting;
    waiting.start();
    bool held = false; // by another session at the first ask
    // Counted however a wait ends: taken, given up, or left by while_waiting_.
    const auto add_wait = qScopeGuard([&] {
        // A lock granted at the first ask adds nothing; after one refusal the whole time since the
        // start of take() counts.
        if (held)
            waited_ms_ += waiting.elapsed();
    });
    for (bool first = true;; first = false) {
        query_.set_sql(db::stock::kTryRunLockSql);
        query_.run();
        const QString taken = query_.field(QString::fromLatin1(db::stock::kColTaken));
        if (taken == u'1') {
            // Noted only once the lock is granted: after a failed retake the old number stays, so
            // keep() tries again.
            session_ = query_.connection().sessions();
            return;
        }
        // Neither granted nor held by another session: an error of the server, which ends the wait
        // at once.
        if (taken != u'0')
            throw db::DbError(QStringLiteral("GET_LOCK('%1') failed on the stock server")
                                  .arg(QLatin1StringView(db::stock::kRunLockName)));
        held = true;
        if (first && on_wait_) {
            // This replaces the lock statement, which is why the loop sets that one anew on every
            // turn.
            query_.set_sql(db::stock::kRunLockHolderSql);
            query_.run();
            on_wait_(waiting_message(wait_seconds_,
                                     query_.field(QString::fromLatin1(db::stock::kColHolder))));
        }
        // Tested after the ask, so a wait of 0 seconds still asks once.
        if (deadline.hasExpired())
            throw RunError(busy_message(wait_seconds_, lost));
        if (while_waiting_)
            while_waiting_();
        // With 30 ms left it sleeps 31 ms, not 100, and the last ask falls just after the
        // deadline.
        QThread::msleep(
            static_cast<unsigned long>(std::min<qint64>(kPollMs, deadline.remainingTime() + 1)));
    }
}

RunLock::~RunLock() {
    try {
        query_.set_sql(db::stock::kReleaseRunLockSql);
        query_.run_in_session(session_);
    } catch (const db::DbError&) {
        // The connection is gone, and the lock with it.
    }
}

QString RunLock::waiting_message(int wait_seconds, const QString& holder) {
    QString line = QStringLiteral("actualiza_hcs: waiting for the run lock %1 on the stock server")
                       .arg(QLatin1StringView(db::stock::kRunLockName));
    if (!holder.isEmpty())
        line += QStringLiteral(", held by its connection %1").arg(holder);
    return line + QStringLiteral("; giving up after %1 s").arg(wait_seconds);
}

QString RunLock::busy_message(int wait_seconds, bool lost) {
    // This text does not say that nothing was changed, because earlier records of the run may
    // already be written.
    if (lost)
        return QStringLiteral("Se perdió la conexión con el servidor de stock y con ella el "
                              "bloqueo %1; otra copia del programa lo tomó y no terminó en %2 s")
            .arg(QLatin1StringView(db::stock::kRunLockName))
            .arg(wait_seconds);
    return QStringLiteral("Otra copia del programa está actualizando el stock (bloqueo %1 del "
                          "servidor de stock) y no terminó en %2 s; no se ha cambiado nada")
        .arg(QLatin1StringView(db::stock::kRunLockName))
        .arg(wait_seconds);
}

} // namespace hcs::sync
