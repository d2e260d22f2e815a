#include "manual_run.h"
