#pragma once

#include <QStringList>

// The dry run: what the automatic run of a batch would do, read under the run lock and
// written nowhere. No window: it needs neither a display nor the application object of one.

namespace hcs::app {

// For `args` (the batch number and the stage code, further ones ignored): opens the
// connections as the window does (stock, production, mirror), makes the automatic run's reads
// and writes one tab-separated line per record to stdout after a header line (record number,
// the step that would find it or "insert", the table, the former status, the new status, the
// box number of an insert), then the summary line with result=dry_run on stderr. Returns the
// exit status a run would have: 0, or kExitStartFailed, kExitRunFailed. With `fresh`
// (--fresh) it plans the fresh run: nothing is taken over from an unfinished run journal,
// which stays as it is.
int dry_run(const QStringList& args, bool fresh = false);

} // namespace hcs::app
