#include "automatic_run.h"
