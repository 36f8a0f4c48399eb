/* libtalvenor_preload.so: protects a program that does not link the library. Loaded with
 * LD_PRELOAD, it starts the crash handler before the program's own code runs, with the
 * handler executable and extension bundle the environment names (TALVENOR_HANDLER,
 * TALVENOR_EXTENSION) or the installed ones. Its handler process starts only at the first
 * crash, so that a session or machine that preloads it into every program pays nothing
 * for the programs that do not crash; under `talvenor run` the run's serves them all.
 * When the crash handler cannot start, the program runs as it would without it, and one
 * line on standard error says so. */

#define _GNU_SOURCE
#include <errno.h>
#include <stddef.h>
#include <string.h>
#include <unistd.h>

#include "../src/crash_handler_internal.h"

static void say(const char* text) {
  (void)!write(STDERR_FILENO, text, strlen(text));
}

__attribute__((constructor)) static void talvenor_preload_start(void) {
  const int error = talvenor_crash_handler_start_at_first_crash();
  if (error != 0) {
    say("talvenor: the crash handler cannot start in ");
    say(program_invocation_short_name);
    say(" (");
    say(strerror(error));
    say("); it runs unprotected\n");
  }
}
