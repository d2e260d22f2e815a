#pragma once

#include "automatic_run.h"
#include "run_context.h"

#include <QString>

namespace hcs::sync {

// What the manual re-run needs of the window.
class ManualRunView {
public:
    virtual int line_count() const = 0;           // lines of the batch list (mm1)
    virtual QString line(int n) const = 0;        // line n from 0; "" when it no longer exists
    virtual void append_line(const QString&) = 0; // appends a progress line to mm2
    virtual void process_messages() = 0;          // lets pending window messages through

protected:
    ~ManualRunView() = default;
};

// Re-runs the status update with stage "EXPOR" over every line of the batch list. The run
// lock (RunLock, waiting q.options.lock_timeout seconds) is taken before the first record list is
// read and held until the run returns. An error that ends the run is thrown, and the lines
// appended so far stay: RunError for a check of the run's own (a line that is no batch number,
// another copy holding the lock past the wait), db::DbError for a database that failed it (the
// volume-name lookup, connecting, a record list that did not open, a lock the server could
// not be asked for). Both are hcs::Error, whose message the caller shows.
//
// A stop asked for (q.stop) ends the re-run between two records, or while it waits for the
// lock: it returns with `stopped` set. The summary it returns is that of the batch it was at
// (stage EXPOR; records, updated, not_updated and without_log of that batch), the wait
// included.
RunSummary manual_run(RunContext& q, ManualRunView& view);

} // namespace hcs::sync
