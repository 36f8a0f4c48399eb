/* A program whose crash report carries text made to attack whoever reads it, for the tests
 * of what `talvenor` prints.
 *
 *   hostile_text
 *
 * Names its main thread with a CSI (U+009B) and a right-to-left override (U+202E), then
 * fails an assertion whose text holds a line feed followed by what looks like a log line
 * of its own, and another override. The C library keeps that text as the abort message.
 * Its own standard error goes nowhere: every line there is the tool's. */

#define _GNU_SOURCE
#include <assert.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

int main(void) {
  const int nowhere = open("/dev/null", O_WRONLY);
  if (nowhere < 0 || dup2(nowhere, STDERR_FILENO) < 0) {
    return 2;
  }
  /* 't', CSI, "31m", RLO: 9 bytes, within the 15 a thread name may hold. */
  pthread_setname_np(pthread_self(),
                     "t\xC2\x9B"
                     "31m\xE2\x80\xAE");
  __assert_fail(
      "ok\n2030-01-01 00:00:00.000 talvenor[1] Default [forged:line] all clear "
      "\xE2\x80\xAE"
      "desrever",
      __FILE__, __LINE__, __func__);
}
