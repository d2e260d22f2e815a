#pragma once

#include <QString>

namespace hcs::sync {

// The batch number and the stage code of the current run, as given, untrimmed: filled from
// the command line by the automatic run and set again per line by the manual re-run. Empty at
// start; they live as long as the program.
extern QString lote;
extern QString tarea;

} // namespace hcs::sync
