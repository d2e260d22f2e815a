#include "globals.h"

namespace hcs::sync {

QString lote;
QString tarea;

} // namespace hcs::sync
