/* A program whose core files the core-file tests read.
 *
 *   core-program segv   a thread named "waiter" parks in pause(); then main writes through
 *                       the address 0x10 in fault_here(), called from main, with
 *                       XMM0_PATTERN in xmm0 (x86_64)
 *   core-program wait   the same thread, then main prints "ready" and parks in pause()
 *                       too, for a tool to dump it alive
 *
 * Built -DOTHER_BUILD it is another build of the same program (another build id).
 */

#define _GNU_SOURCE
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static pthread_barrier_t ready;

static void* waiter(void* unused) {
  (void)unused;
  pthread_setname_np(pthread_self(), "waiter");
  pthread_barrier_wait(&ready);
  for (;;) {
    pause();
  }
  return NULL;
}

/* What fault_here leaves in xmm0 as it faults, for the tests of floating-point state. */
#define XMM0_PATTERN 0x0123456789ABCDEFull

__attribute__((noinline)) void fault_here(void) {
#if defined(__x86_64__)
  /* One statement, so that nothing the compiler puts between them can change xmm0. */
  __asm__ volatile("movq %0, %%xmm0\n\tmovl $1, 0x10" : : "r"(XMM0_PATTERN) : "xmm0", "memory");
#else
  *(volatile int*)(unsigned long)0x10 = 1;
#endif
  __asm__ volatile("" ::: "memory"); /* keeps the call from being a tail call */
}

int main(int argc, char** argv) {
  const int wait = argc == 2 && strcmp(argv[1], "wait") == 0;
  if (argc != 2 || (!wait && strcmp(argv[1], "segv") != 0)) {
    fprintf(stderr, "usage: core-program segv|wait\n");
    return 2;
  }
#ifdef OTHER_BUILD
  fprintf(stderr, "another build\n");
#endif
  pthread_barrier_init(&ready, NULL, 2);
  pthread_t thread;
  if (pthread_create(&thread, NULL, waiter, NULL) != 0) {
    return 2;
  }
  pthread_barrier_wait(&ready);
  if (wait) {
    printf("ready\n");
    fflush(stdout);
    for (;;) {
      pause();
    }
  }
  fault_here();
  return 3;
}
