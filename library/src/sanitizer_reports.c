#define _GNU_SOURCE
#include "crash_handler_internal.h"

void talvenor_watch_sanitizers(void) {}
