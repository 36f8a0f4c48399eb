/* A program whose stacks the unwinding tests of `talvenor run` look at.
 *
 *   unwind-target no-cfi          main -> outer -> middle -> inner -> leaf -> abort(), where
 *                                 middle (unwind_target_no_cfi.c) has frame pointers but no
 *                                 call-frame information and inner has neither, and main
 *                                 calls outer from the inlined enter(); a thread named
 *                                 "sleeper" waits in nanosleep meanwhile, and one named
 *                                 "waiter" in wait_without_cfi (no call-frame information,
 *                                 nothing on its stack but its return address)
 *   unwind-target deep DEPTH N    N threads named "deep" recurse DEPTH calls deep and
 *                                 wait there; then main aborts
 */

#define _GNU_SOURCE
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

void middle(void);
void wait_without_cfi(void);

static pthread_barrier_t ready;

__attribute__((noinline)) void leaf(void) {
  abort();
}

__attribute__((noinline)) void outer(void) {
  middle();
  __asm__ volatile("" ::: "memory"); /* keeps the call from being a tail call */
}

/* Inlined into main: the return address from outer() lies in its instance. */
static inline __attribute__((always_inline)) void enter(void) {
  outer();
  __asm__ volatile("" ::: "memory");
}

static void* sleeper(void* unused) {
  (void)unused;
  pthread_setname_np(pthread_self(), "sleeper");
  pthread_barrier_wait(&ready);
  for (;;) {
    struct timespec second = {1, 0};
    nanosleep(&second, NULL);
  }
  return NULL;
}

__attribute__((noinline)) static void wait_in_code_without_cfi(void) {
  for (;;) {
    wait_without_cfi();
  }
}

static void* waiter(void* unused) {
  (void)unused;
  pthread_setname_np(pthread_self(), "waiter");
  pthread_barrier_wait(&ready);
  wait_in_code_without_cfi();
  return NULL;
}

static int depth = 0;

__attribute__((noinline)) int recurse(int level) {
  if (level >= depth) {
    pthread_barrier_wait(&ready);
    for (;;) {
      pause();
    }
  }
  const int below = recurse(level + 1);
  __asm__ volatile("" ::: "memory");
  return below + 1;
}

static void* deep(void* unused) {
  (void)unused;
  pthread_setname_np(pthread_self(), "deep");
  recurse(0);
  return NULL;
}

static int start(void* (*function)(void*), int count) {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, 1 << 20);
  for (int i = 0; i < count; ++i) {
    pthread_t thread;
    if (pthread_create(&thread, &attributes, function, NULL) != 0) {
      return 0;
    }
  }
  pthread_barrier_wait(&ready);
  return 1;
}

int main(int argc, char** argv) {
  if (argc >= 2 && strcmp(argv[1], "no-cfi") == 0) {
    pthread_barrier_init(&ready, NULL, 2);
    if (!start(sleeper, 1)) {
      return 2;
    }
    pthread_barrier_init(&ready, NULL, 2);
    if (!start(waiter, 1)) {
      return 2;
    }
    enter();
  } else if (argc >= 4 && strcmp(argv[1], "deep") == 0) {
    depth = atoi(argv[2]);
    const int count = atoi(argv[3]);
    if (depth < 0 || count < 1) {
      return 64;
    }
    pthread_barrier_init(&ready, NULL, (unsigned)count + 1);
    if (!start(deep, count)) {
      return 2;
    }
    abort();
  }
  fprintf(stderr, "usage: unwind-target no-cfi | deep DEPTH THREADS\n");
  return 64;
}
