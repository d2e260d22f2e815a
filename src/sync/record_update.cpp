#include "record_update.h"
