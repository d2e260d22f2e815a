#pragma once

#include "db/error.h"

namespace hcs::sync {

// An error that ends a run for a reason of the run itself, not of a database: a batch number
// or a record number that is not a whole number, a stage code that is not in the stage table.
// The message is the program's own Spanish text, fit for the error box.
class RunError : public Error {
public:
    using Error::Error;
};

} // namespace hcs::sync
