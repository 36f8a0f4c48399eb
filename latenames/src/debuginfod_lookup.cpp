#include "talvenor/latenames/debuginfod_lookup.h"
