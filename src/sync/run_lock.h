#pragma once

#include <QString>

namespace hcs::db {
class StockQuery;
}

namespace hcs::sync {

// The lock that serialises runs of every copy of the program on one stock server: a named
// lock of the server (GET_LOCK), owned by the stock connection that took it. Two copies
// started on overlapping batches then run one after the other instead of interleaving their
// lookups and inserts. A copy that dies releases it with its connection; so does a lost
// connection, after which the rest of the run goes on without it.
class RunLock {
public:
    // The lock's name on the server, fixed for every copy of the program.
    static constexpr const char* kName = "actualiza_hcs.Norvelo";

    // Takes the lock through `query` (whose statement it replaces), waiting up to
    // `wait_seconds` while another connection holds it. Throws RunError naming the reason when
    // the wait runs out, db::DbError when the server cannot be asked; nothing has been written
    // by the caller then, and no lock is held.
    RunLock(db::StockQuery& query, int wait_seconds);

    // Releases the lock through the same query object. A failure is ignored: the lock then
    // went with its connection already.
    ~RunLock();

    RunLock(const RunLock&) = delete;
    RunLock& operator=(const RunLock&) = delete;

    // The error text of a copy that gave up waiting, in the program's own language.
    static QString busy_message(int wait_seconds);

private:
    db::StockQuery& query_;
};

} // namespace hcs::sync
