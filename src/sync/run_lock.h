#pragma once

#include <QString>
#include <cstdint>
#include <functional>

namespace hcs::db {
class StockQuery;
}

namespace hcs::sync {

// Who holds the run lock, as far as the program's account may see.
struct RunLockHolder {
    QString connection; // its connection id, "" when unknown
    QString user;       // "" when the account may not see that connection
    QString host;
    bool own = false; // the program's own account
};

// The lock that serialises runs of every copy of the program on one stock server: a named
// lock of the server (GET_LOCK of db::stock::kRunLockName), owned by the session of the stock
// connection that took it. Two copies started on overlapping batches then run one after the
// other instead of interleaving their lookups and inserts. A copy that dies releases it with
// its connection. A lost connection loses it too; the run takes it again, through keep(),
// before its next record.
class RunLock {
public:
    // Takes the lock through `query` (whose statement it replaces), waiting up to
    // `wait_seconds` while another session holds it; `while_waiting`, when given, is called
    // between two asks (the re-run lets window messages through there, so that the window
    // stays responsive while it waits; an exception it throws ends the wait and leaves the
    // constructor). `on_wait`, when given, receives once, when a wait begins, a line naming the
    // lock and, where the server tells, the connection, user and host that hold it. Throws RunError
    // naming the reason when the wait runs out, db::DbError when the server cannot be asked;
    // nothing has been written by the caller then, and no lock is held.
    RunLock(db::StockQuery& query, int wait_seconds, std::function<void()> while_waiting = {},
            std::function<void(const QString&)> on_wait = {});

    // Releases the lock through the same query object, in the session that took it and in no
    // other (StockQuery::run_in_session). When that session is gone (the connection has been
    // closed or opened anew since, or is lost during the release), the lock went with it: no
    // connection is opened for the release, so a run whose server cannot be reached ends
    // without waiting for it once more.
    ~RunLock();

    RunLock(const RunLock&) = delete;
    RunLock& operator=(const RunLock&) = delete;

    // Before each record: when the stock connection has been opened anew since the lock was
    // taken, the server dropped it with the old session, and it is taken again, waiting as
    // the constructor does (another copy may have started meanwhile). Sends nothing otherwise.
    // Throws RunError when the wait runs out; what the run did before stays. A server that
    // cannot be asked is left to the record's own statements, and asked again next time.
    // Returns true when the lock was taken again: another copy may have run in between.
    bool keep();

    // Milliseconds spent waiting for another copy to release the lock, over every take.
    qint64 waited_ms() const noexcept { return waited_ms_; }

    using Holder = RunLockHolder;

    // The line given to `on_wait`: the lock, who holds it (Holder) and the wait.
    static QString waiting_message(int wait_seconds, const Holder& holder);

    // The error text of a run that gave up waiting, in the program's own language: at the
    // start of a run, or after its connection was lost part-way (`lost`). It says who holds
    // the lock and whether it is the program's own account; a holder the account may not see
    // is not called a copy of the program (any account of the server can take a named lock).
    static QString busy_message(int wait_seconds, bool lost = false, const Holder& holder = {});

private:
    void take(bool lost);
    Holder holder() const;

    db::StockQuery& query_;
    int wait_seconds_;
    std::function<void()> while_waiting_;
    std::function<void(const QString&)> on_wait_;
    qint64 waited_ms_ = 0;
    std::uint64_t session_ = 0; // the connection's session that holds the lock
};

} // namespace hcs::sync
