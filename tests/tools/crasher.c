/* A program that crashes on request, for the tests of `talvenor run`.
 *
 *   crasher segv|abort|fpe|ill|handled|fork-segv|raise-segv|raise-sys|sent-segv
 *   crasher exit N
 *
 * raise-segv and raise-sys raise the signal in the main thread; sent-segv has a child
 * process send SIGSEGV to the crasher, which waits for it.
 *
 * It prints "pid N" on its standard output first, then starts a thread named "worker"
 * that blocks for good, so that a report of it has two named threads. */

#define _GNU_SOURCE
#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

/* Where segv writes: a page nobody maps, so the report's fault address is known. */
volatile uintptr_t fault_address = 0x10;

static pthread_barrier_t worker_named;

static void* worker(void* unused) {
  (void)unused;
  pthread_setname_np(pthread_self(), "worker");
  pthread_barrier_wait(&worker_named);
  for (;;) {
    pause();
  }
  return NULL;
}

__attribute__((noinline)) void crash_here(uintptr_t address) {
  *(volatile int*)address = 1;
  __asm__ volatile("" ::: "memory"); /* keeps this frame from being a tail call */
}

static sigjmp_buf recovery;

static void recover(int signal) {
  (void)signal;
  siglongjmp(recovery, 1);
}

static int handled(void) {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = recover;
  sigemptyset(&action.sa_mask);
  if (sigaction(SIGSEGV, &action, NULL) != 0) {
    return 2;
  }
  if (sigsetjmp(recovery, 1) == 0) {
    crash_here(fault_address);
    return 3; /* the write did not fault */
  }
  return 0;
}

static int fork_segv(void) {
  const pid_t child = fork();
  if (child < 0) {
    return 2;
  }
  if (child == 0) {
    crash_here(fault_address);
    _exit(3);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
  }
  /* The child's own death is what the test looks at; the parent stays clean. */
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV ? 0 : 4;
}

/* SIGSEGV from another process, as `kill -SEGV` sends it. */
static int sent_segv(void) {
  const pid_t parent = getpid();
  const pid_t child = fork();
  if (child < 0) {
    return 2;
  }
  if (child == 0) {
    kill(parent, SIGSEGV);
    _exit(0);
  }
  for (;;) {
    pause();
  }
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr,
            "usage: crasher segv|abort|fpe|ill|handled|fork-segv|raise-segv|raise-sys|"
            "sent-segv|exit N\n");
    return 64;
  }
  printf("pid %d\n", (int)getpid());
  fflush(stdout);

  pthread_t thread;
  pthread_barrier_init(&worker_named, NULL, 2);
  if (pthread_create(&thread, NULL, worker, NULL) != 0) {
    return 65;
  }
  pthread_barrier_wait(&worker_named);

  const char* mode = argv[1];
  if (strcmp(mode, "segv") == 0) {
    crash_here(fault_address);
  } else if (strcmp(mode, "abort") == 0) {
    abort();
  } else if (strcmp(mode, "fpe") == 0) {
    volatile int dividend = 1;
    volatile int divisor = 0;
    printf("%d\n", dividend / divisor);
  } else if (strcmp(mode, "ill") == 0) {
    __builtin_trap();
  } else if (strcmp(mode, "exit") == 0 && argc > 2) {
    return atoi(argv[2]);
  } else if (strcmp(mode, "handled") == 0) {
    return handled();
  } else if (strcmp(mode, "fork-segv") == 0) {
    return fork_segv();
  } else if (strcmp(mode, "raise-segv") == 0) {
    raise(SIGSEGV);
  } else if (strcmp(mode, "raise-sys") == 0) {
    raise(SIGSYS);
  } else if (strcmp(mode, "sent-segv") == 0) {
    return sent_segv();
  }
  fprintf(stderr, "crasher: unknown mode %s\n", mode);
  return 64;
}
