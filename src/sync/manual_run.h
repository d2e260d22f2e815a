#pragma once

#include "queries.h"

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

// Re-runs the status update with stage "EXPOR" over every line of the batch list. Throws
// db::DbError for an error that ends the run (volume-name lookup, connecting, a record list
// that did not open); the lines appended so far stay.
void manual_run(Queries& q, ManualRunView& view);

} // namespace hcs::sync
