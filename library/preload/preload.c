/* libtalvenor_preload.so: protects a program that does not link the library. Loaded with
 * LD_PRELOAD, it starts the crash handler before the program's own code runs, with the
 * handler executable and extension bundle the environment names (TALVENOR_HANDLER,
 * TALVENOR_EXTENSION) or the installed ones. When the crash handler cannot start, the
 * program runs as it would without it. */

#include <stddef.h>

#include "talvenor/crash_handler.h"

__attribute__((constructor)) static void talvenor_preload_start(void) {
  (void)talvenor_crash_handler_start(NULL);
}
