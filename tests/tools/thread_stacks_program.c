/* A program whose threads never set themselves up for the crash handler, for the tests of
 * the alternate stacks every thread gets. Built two ways: linking the crash handler
 * (THREAD_STACKS_LINKED: main starts it first) and plain, for the preload library.
 *
 *   thread_stacks_program MODE
 *
 *   overflow      a second thread overflows its stack
 *   facts         prints what a thread sees and what its creator gets back, which must be
 *                 as without the crash handler, then "protected N": 1 when a new thread
 *                 has an alternate stack
 *   no-room       with no address space left to map, starts a thread on a stack of the
 *                 program's own; prints "created N" (what pthread_create returned) and
 *                 "protected N"
 *   own-stack     a thread sets an alternate stack of its own; prints "kept N": 1 when it
 *                 still has it as it ends, and "next N": 1 when the next thread has an
 *                 alternate stack that is not that one
 *   many          creates and joins 3,000 threads in rounds of 50 alive at once, ending
 *                 by return, pthread_exit and cancellation; prints "mappings N" (the
 *                 process's mappings) after the first round and after the last
 *   before-start  (linked only) prints "before N" for a thread started before the crash
 *                 handler, starts it, and "after N" for one started after it (N: 1 when
 *                 the thread has an alternate stack); the start's failure is no error here
 *
 * Lines are written with write(2), so that none waits in a buffer when the program dies. */

#define _GNU_SOURCE
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#ifdef THREAD_STACKS_LINKED
#include "talvenor/crash_handler.h"
#endif

static void say(const char* word, long value) {
  char line[64];
  const int length = snprintf(line, sizeof line, "%s %ld\n", word, value);
  if (write(STDOUT_FILENO, line, (size_t)length) < 0) {
    _exit(70);
  }
}

/* Each call keeps a frame of its own with a buffer on it, until the stack runs out. */
__attribute__((noinline)) static int overflow(int depth) {
  volatile char buffer[512];
  buffer[0] = (char)depth;
  return overflow(depth + 1) + buffer[0];
}

static void* overflowing(void* unused) {
  (void)unused;
  overflow(0);
  return NULL;
}

static int has_alternate_stack(void) {
  stack_t stack;
  return sigaltstack(NULL, &stack) == 0 && (stack.ss_flags & SS_DISABLE) == 0;
}

static void* tell_stack(void* unused) {
  (void)unused;
  return (void*)(intptr_t)has_alternate_stack();
}

/* 1 when a thread started now has an alternate stack. */
static long new_thread_has_stack(void) {
  pthread_t thread;
  void* result = NULL;
  if (pthread_create(&thread, NULL, tell_stack, NULL) != 0 || pthread_join(thread, &result)) {
    _exit(71);
  }
  return (long)(intptr_t)result;
}

static void* errno_at_start(void* unused) {
  (void)unused;
  return (void*)(intptr_t)errno;
}

static void* returns(void* value) {
  return value;
}

static void* frame_address(void* unused) {
  (void)unused;
  return __builtin_frame_address(0);
}

static void* exits(void* value) {
  pthread_exit(value);
}

static void* waits(void* unused) {
  (void)unused;
  for (;;) {
    pause(); /* a cancellation point */
  }
  return NULL;
}

static int facts(void) {
  pthread_t thread;
  void* result = NULL;
  errno = 1234;
  const int created = pthread_create(&thread, NULL, returns, (void*)42);
  say("created", created);
  say("errno-after-create", errno);
  pthread_join(thread, &result);
  say("returned", (long)(intptr_t)result);

  pthread_create(&thread, NULL, exits, (void*)43);
  pthread_join(thread, &result);
  say("exited", (long)(intptr_t)result);

  pthread_create(&thread, NULL, errno_at_start, NULL);
  pthread_join(thread, &result);
  say("errno-at-start", (long)(intptr_t)result);

  /* A stack no machine has room for: the C library refuses, and says why its own way. */
  pthread_attr_t huge;
  pthread_attr_init(&huge);
  pthread_attr_setstacksize(&huge, (size_t)1 << 50);
  errno = 1234;
  say("failed-create", pthread_create(&thread, &huge, returns, NULL));
  say("errno-after-failure", errno);
  pthread_attr_destroy(&huge);

  /* The program's own stack for the thread, which it must get as it asked. */
  static char own_stack[256 * 1024] __attribute__((aligned(4096)));
  pthread_attr_t placed;
  pthread_attr_init(&placed);
  pthread_attr_setstack(&placed, own_stack, sizeof own_stack);
  pthread_create(&thread, &placed, frame_address, NULL);
  pthread_join(thread, &result);
  say("on-own-stack", (char*)result >= own_stack && (char*)result < own_stack + sizeof own_stack);
  pthread_attr_destroy(&placed);

  say("protected", new_thread_has_stack());
  return 0;
}

static int no_room(void) {
  static char own_stack[256 * 1024] __attribute__((aligned(4096)));
  pthread_attr_t placed;
  pthread_attr_init(&placed);
  pthread_attr_setstack(&placed, own_stack, sizeof own_stack);
  /* Room for nothing more than the process has mapped now. */
  FILE* status = fopen("/proc/self/status", "r");
  char line[256];
  unsigned long mapped = 0;
  while (status != NULL && fgets(line, sizeof line, status) != NULL) {
    sscanf(line, "VmSize: %lu kB", &mapped);
  }
  if (status == NULL || mapped == 0) {
    return 75;
  }
  fclose(status);
  const struct rlimit limit = {.rlim_cur = mapped * 1024, .rlim_max = RLIM_INFINITY};
  setrlimit(RLIMIT_AS, &limit);
  pthread_t thread;
  void* result = NULL;
  const int created = pthread_create(&thread, &placed, tell_stack, NULL);
  say("created", created);
  if (created == 0) {
    pthread_join(thread, &result);
    say("protected", (long)(intptr_t)result);
  }
  return 0;
}

static char own_alternate[64 * 1024];
static pthread_key_t checking_key;

/* Run as the thread ends, after the crash handler's own key's destructor (a key made after
 * it): the thread's own alternate stack is still its own. */
static void check_at_end(void* unused) {
  (void)unused;
  stack_t stack;
  say("kept", sigaltstack(NULL, &stack) == 0 && (stack.ss_flags & SS_DISABLE) == 0 &&
                  stack.ss_sp == own_alternate);
}

static void* sets_own_stack(void* unused) {
  (void)unused;
  const stack_t own = {.ss_sp = own_alternate, .ss_size = sizeof own_alternate};
  if (sigaltstack(&own, NULL) != 0) {
    _exit(72);
  }
  pthread_setspecific(checking_key, own_alternate);
  return NULL;
}

static void* next_stack(void* unused) {
  (void)unused;
  stack_t stack;
  return (void*)(intptr_t)(sigaltstack(NULL, &stack) == 0 && (stack.ss_flags & SS_DISABLE) == 0 &&
                           stack.ss_sp != own_alternate);
}

static int own_stack(void) {
  new_thread_has_stack(); /* the crash handler's key is made by now */
  pthread_key_create(&checking_key, check_at_end);
  pthread_t thread;
  pthread_create(&thread, NULL, sets_own_stack, NULL);
  pthread_join(thread, NULL);
  void* result = NULL;
  pthread_create(&thread, NULL, next_stack, NULL);
  pthread_join(thread, &result);
  say("next", (long)(intptr_t)result);
  return 0;
}

static long mappings(void) {
  FILE* maps = fopen("/proc/self/maps", "r");
  long lines = 0;
  for (int c; maps != NULL && (c = getc(maps)) != EOF;) {
    lines += c == '\n';
  }
  if (maps != NULL) {
    fclose(maps);
  }
  return lines;
}

/* A round's threads are all alive at once before they end, each its way. */
static pthread_barrier_t all_alive;

static void* returns_together(void* unused) {
  (void)unused;
  pthread_barrier_wait(&all_alive);
  return NULL;
}

static void* exits_together(void* unused) {
  (void)unused;
  pthread_barrier_wait(&all_alive);
  pthread_exit(NULL);
}

static void* cancelled_together(void* unused) {
  pthread_barrier_wait(&all_alive);
  return waits(unused);
}

static int many(void) {
  enum { ROUNDS = 60, AT_ONCE = 50 };
  void* (*const routines[])(void*) = {returns_together, exits_together, cancelled_together};
  for (int round = 0; round < ROUNDS; ++round) {
    pthread_barrier_init(&all_alive, NULL, AT_ONCE + 1);
    pthread_t threads[AT_ONCE];
    for (int i = 0; i < AT_ONCE; ++i) {
      if (pthread_create(&threads[i], NULL, routines[i % 3], NULL) != 0) {
        return 73;
      }
    }
    pthread_barrier_wait(&all_alive);
    for (int i = 0; i < AT_ONCE; ++i) {
      if (i % 3 == 2) {
        pthread_cancel(threads[i]);
      }
      pthread_join(threads[i], NULL);
    }
    pthread_barrier_destroy(&all_alive);
    if (round == 0 || round == ROUNDS - 1) {
      say("mappings", mappings());
    }
  }
  return 0;
}

int main(int argc, char** argv) {
  const char* mode = argc > 1 ? argv[1] : "";
#ifdef THREAD_STACKS_LINKED
  if (strcmp(mode, "before-start") == 0) {
    say("before", new_thread_has_stack());
    talvenor_crash_handler_start(NULL);
    say("after", new_thread_has_stack());
    return 0;
  }
  if (talvenor_crash_handler_start(NULL) != 0) {
    return 74;
  }
#endif
  if (strcmp(mode, "overflow") == 0) {
    pthread_t thread;
    pthread_create(&thread, NULL, overflowing, NULL);
    pthread_join(thread, NULL);
    return 1;
  }
  if (strcmp(mode, "facts") == 0) {
    return facts();
  }
  if (strcmp(mode, "no-room") == 0) {
    return no_room();
  }
  if (strcmp(mode, "own-stack") == 0) {
    return own_stack();
  }
  if (strcmp(mode, "many") == 0) {
    return many();
  }
  fprintf(stderr, "thread_stacks_program: unknown mode %s\n", mode);
  return 64;
}
