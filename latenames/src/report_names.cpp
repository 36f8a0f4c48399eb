#include "talvenor/latenames/report_names.h"
