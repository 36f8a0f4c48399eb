/* The plain C variant of the host application: the same breadcrumbs and threads through the
 * library's C interface, the crash handler started first, and the same crashes (but for the
 * uncaught C++ exception).
 *
 *   host-app-c [segv|abort|assert|divide|illegal]
 */

#define _GNU_SOURCE
#undef NDEBUG /* the assert mode needs assert() live in every build type */
#include <assert.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "talvenor/crash_handler.h"
#include "talvenor/talvenor_crumbs.h"

static const char* const thread_names[] = {"loader", "network", "renderer"};
enum { thread_count = sizeof thread_names / sizeof thread_names[0] };

static pthread_barrier_t named;

/* Volatile so that the compiler can neither prove the fault nor fold it away. */
static volatile int* volatile null_target = NULL;
/* Both operands unknown: the compiler turns 1 / x into no division at all. */
static volatile int one = 1;
static volatile int zero = 0;

static void* worker(void* name) {
  talvenor_crash_handler_thread_init(); /* a stack overflow here is reported too */
  pthread_setname_np(pthread_self(), (const char*)name);
  pthread_barrier_wait(&named);
  for (;;) {
    pause();
  }
  return NULL;
}

static void crash(const char* mode) {
  if (strcmp(mode, "segv") == 0) {
    *null_target = 1;
  } else if (strcmp(mode, "abort") == 0) {
    abort();
  } else if (strcmp(mode, "assert") == 0) {
    assert(strcmp(mode, "a condition that does not hold") == 0);
  } else if (strcmp(mode, "divide") == 0) {
    printf("%d\n", one / zero);
  } else if (strcmp(mode, "illegal") == 0) {
    __builtin_trap();
  }
}

int main(int argc, char** argv) {
  /* Unprotected, the application still runs: it says so and goes on. */
  const int error = talvenor_crash_handler_start(NULL);
  if (error != 0) {
    fprintf(stderr, "host-app-c: no crash handler: %s\n", strerror(error));
  }
  const char* mode = argc > 1 ? argv[1] : NULL;
  if (mode != NULL && strcmp(mode, "segv") != 0 && strcmp(mode, "abort") != 0 &&
      strcmp(mode, "assert") != 0 && strcmp(mode, "divide") != 0 && strcmp(mode, "illegal") != 0) {
    fprintf(stderr, "usage: host-app-c [segv|abort|assert|divide|illegal]\n");
    return 2;
  }

  talvenor_crumbs_set_run_id("host-app-run-0001");
  talvenor_crumbs_set_screen("Checkout");
  talvenor_crumbs_append("launched");

  /* The workers idle for good once named; the crash waits until all three are. */
  pthread_barrier_init(&named, NULL, thread_count + 1);
  for (int i = 0; i < thread_count; ++i) {
    pthread_t thread;
    if (pthread_create(&thread, NULL, worker, (void*)thread_names[i]) != 0) {
      return 2;
    }
    pthread_detach(thread);
  }
  pthread_barrier_wait(&named);
  talvenor_crumbs_append("workers started");

  if (mode == NULL) {
    talvenor_crumbs_append("exiting");
    return 0;
  }
  char line[TALVENOR_CRUMBS_LINE_MAX + 1];
  snprintf(line, sizeof line, "crashing: %s", mode);
  talvenor_crumbs_append(line);
  crash(mode);
  fprintf(stderr, "host-app-c: %s did not crash\n", mode);
  return 3;
}
