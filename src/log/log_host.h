#pragma once

namespace hcs::db {
class StockQuery;
}

namespace hcs::log {

// What the log writer needs of the main window: the stock query object it shares with the
// status cascade. The window implements it.
class LogHost {
public:
    virtual db::StockQuery& Qry_tolvaren_tmp() = 0;

protected:
    ~LogHost() = default;
};

// The program's one main window, seen from the log writer. Set by the window the moment it
// exists and cleared when it is destroyed; not owned.
extern LogHost* Frm_main;

} // namespace hcs::log
