/*
 * Holds a named lock of the stock server for as long as an object lives, asking for it repeatedly
 * until it is granted or the wait runs out. Construction and keep() share one polling loop, which
 * remembers the session that got the lock; keep() compares that session with the current one, and
 * the destructor releases in it alone. Every statement here replaces the text of the shared query
 * object, so a caller sets its own statement again afterwards.
 */
#include "run_lock.h"

#include "db/db_error.h"
#include "db/stock.h"
#include "db/stock_sql.h"
#include "log/printable.h"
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

// A take that fails leaves session_ as it was, so the sessions still differ and the next call asks
// again. The RunError of a wait that ran out is not a DbError and passes through to the caller.
bool RunLock::keep() {
    if (query_.connection().sessions() == session_)
        return false;
    try {
        take(true);
        return true;
    } catch (const db::DbError&) {
        // The server cannot be asked now: the record's own statements meet the same fault and
        // report it, and the lock is asked for again before the next record.
        return false;
    }
}

void RunLock::take(bool lost) {
    // The deadline is checked after the ask, so a wait of 0 seconds still asks once.
    const QDeadlineTimer deadline{std::chrono::seconds(wait_seconds_)};
    QElapsedTimer waiting;
    waiting.start();
    bool held = false; // by another session at the first ask
    // Counted however a wait ends: taken, given up, or left by while_waiting_.
    const auto add_wait = qScopeGuard([&] {
        if (held)
            waited_ms_ += waiting.elapsed();
    });
    for (bool first = true;; first = false) {
        query_.set_sql(db::stock::kTryRunLockSql);
        query_.run();
        // Copied out before holder() puts another statement into the same query.
        const QString taken = query_.field(QString::fromLatin1(db::stock::kColTaken));
        if (taken == u'1') {
            // Read after the ask, so that a session opened by the ask itself is the one
            // remembered.
            session_ = query_.connection().sessions();
            return;
        }
        // GET_LOCK gives NULL on an error; that is not a lock held elsewhere, so it ends the loop
        // instead of being waited for.
        if (taken != u'0')
            throw db::DbError(QStringLiteral("GET_LOCK('%1') failed on the stock server")
                                  .arg(QLatin1StringView(db::stock::kRunLockName)));
        held = true;
        if (first && on_wait_)
            on_wait_(waiting_message(wait_seconds_, holder()));
        if (deadline.hasExpired())
            throw RunError(busy_message(wait_seconds_, lost, holder()));
        if (while_waiting_)
            while_waiting_();
        // The sleep ends just past the deadline at the latest, so one last ask follows it: with 30
        // ms left it sleeps 31 ms, asks again and gives up if the lock is still held. If
        // while_waiting_ used up the time, it sleeps 1 ms.
        QThread::msleep(
            static_cast<unsigned long>(std::min<qint64>(kPollMs, deadline.remainingTime() + 1)));
    }
}

// Does not run when the constructor throws, so a lock that was not taken is not released. The
// DbError is caught because an exception leaving a destructor would end the program.
RunLock::~RunLock() {
    try {
        query_.set_sql(db::stock::kReleaseRunLockSql);
        query_.run_in_session(session_);
    } catch (const db::DbError&) {
        // The connection is gone, and the lock with it.
    }
}

RunLock::Holder RunLock::holder() const {
    query_.set_sql(db::stock::kRunLockHolderSql);
    query_.run();
    const auto field = [&](const char* column) {
        return log::printable(query_.field(QString::fromLatin1(column)));
    };
    Holder h{field(db::stock::kColHolder), field(db::stock::kColHolderUser),
             field(db::stock::kColHolderHost), false};
    // Two empty names would compare equal, so a user that cannot be seen must not count as the own
    // account.
    h.own = !h.user.isEmpty() && h.user == field(db::stock::kColMe);
    return h;
}

QString RunLock::waiting_message(int wait_seconds, const Holder& holder) {
    QString line = QStringLiteral("actualiza_hcs: waiting for the run lock %1 on the stock server")
                       .arg(QLatin1StringView(db::stock::kRunLockName));
    if (!holder.connection.isEmpty()) {
        line += QStringLiteral(", held by its connection %1").arg(holder.connection);
        if (holder.user.isEmpty())
            line += QStringLiteral(" (of an account this program's account may not see; any "
                                   "account of the server can take the lock)");
        else
            line += QStringLiteral(" (%1@%2, %3)")
                        .arg(holder.user, holder.host,
                             holder.own ? QStringLiteral("this program's account")
                                        : QStringLiteral("another account, not this program's"));
    }
    // arg() applies to this last literal alone, so a percent sign in a user or host name already
    // in the line is not replaced.
    return line + QStringLiteral("; giving up after %1 s").arg(wait_seconds);
}

// Picks one of four texts, by whether the lock was lost and whether the holder may be another
// copy. After a loss the text does not say that nothing was changed, since earlier records may
// have been written.
QString RunLock::busy_message(int wait_seconds, bool lost, const Holder& holder) {
    const QString name = QLatin1StringView(db::stock::kRunLockName);
    // An unknown holder, as in the default argument, is worded as another copy, without connection
    // details.
    if (lost && (holder.connection.isEmpty() || holder.own))
        return QStringLiteral("Se perdió la conexión con el servidor de stock y con ella el "
                              "bloqueo %1; otra copia del programa lo tomó%2 y no terminó en %3 s")
            .arg(name,
                 holder.own ? QStringLiteral(" (conexión %1 de %2@%3, la cuenta de este programa)")
                                  .arg(holder.connection, holder.user, holder.host)
                            : QString(),
                 QString::number(wait_seconds));
    if (holder.connection.isEmpty() || holder.own)
        return QStringLiteral("Otra copia del programa está actualizando el stock (bloqueo %1 del "
                              "servidor de stock%2) y no terminó en %3 s; no se ha cambiado nada")
            .arg(name,
                 holder.own ? QStringLiteral(", conexión %1 de %2@%3, la cuenta de este programa")
                                  .arg(holder.connection, holder.user, holder.host)
                            : QString(),
                 QString::number(wait_seconds));
    const QString who =
        holder.user.isEmpty()
            ? QStringLiteral("la conexión %1, de una cuenta que la de este programa no puede ver")
                  .arg(holder.connection)
            : QStringLiteral("la conexión %1 de %2@%3, otra cuenta que la de este programa")
                  .arg(holder.connection, holder.user, holder.host);
    const QString advice = QStringLiteral("Cualquier cuenta del servidor puede tomar ese bloqueo: "
                                          "si no es una copia de este programa, hay que buscarla "
                                          "y terminarla (KILL %1)")
                               .arg(holder.connection);
    if (lost)
        return QStringLiteral("Se perdió la conexión con el servidor de stock y con ella el "
                              "bloqueo %1; lo tomó %2, y no lo soltó en %3 s. %4")
            .arg(name, who, QString::number(wait_seconds), advice);
    return QStringLiteral("El bloqueo %1 del servidor de stock lo tiene %2, y no lo soltó en %3 s; "
                          "no se ha cambiado nada. %4")
        .arg(name, who, QString::number(wait_seconds), advice);
}

} // namespace hcs::sync
