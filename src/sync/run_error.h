#pragma once

#include "db/error.h"

namespace hcs::sync {

// An error that ends a run, or a record, for a reason of the run itself, not of a database: a
// batch number or a record number that is not a whole number, a stage code that is not in the
// stage table, another copy holding the run lock too long. The message is the program's own
// Spanish text, fit for the error box.
class RunError : public Error {
public:
    explicit RunError(const QString& message, Phase phase = Phase::None)
        : Error(message, Kind::Input, phase) {}
};

// Thrown by RunContext::stop_point(); a run catches it and ends as stopped, between records.
class RunStopped : public Error {
public:
    RunStopped() : Error(QStringLiteral("Se pidió detener la ejecución"), Kind::Stopped) {}
};

} // namespace hcs::sync
