#pragma once

#include <QString>

namespace hcs::sync {

// The batch number and the stage code of the current run, as given, untrimmed: filled from
// the command line by the automatic run and set again per line by the manual re-run. Empty at
// start; they live as long as the program.
//
// Nothing in the program reads them: each run passes its batch and stage on as arguments.
// They are kept, and set where they always were, on purpose: they are the program's record
// of the batch and stage in hand, which it has always kept (after a re-run, the last batch
// started and "EXPOR"), and the tests hold them to it. Do not remove them as unused.
extern QString lote;
extern QString tarea;

} // namespace hcs::sync
