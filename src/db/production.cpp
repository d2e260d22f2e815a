#include "production.h"
