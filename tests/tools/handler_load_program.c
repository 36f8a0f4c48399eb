/* A program that loads the crash handler's handler process, for its tests: many processes
 * crashing at once, and a crash whose capture takes a while. Built as it is (protected by
 * `talvenor run`), and with the crash handler linked in (TALVENOR_LINKED), which it then
 * starts itself.
 *
 *   handler_load_program burst N
 *       forks N children that fault at the same moment, released by one pipe's end, then
 *       prints "crashed K" (how many died of SIGSEGV) and exits 0
 *   handler_load_program wait THREADS fault|exit
 *       starts THREADS threads that sleep, prints "pid N" and, under `talvenor run`,
 *       "handler N" (the run's handler process), waits for SIGUSR1, then faults or exits 0
 *
 * Lines are written with write(2), so that none waits in a buffer when the program dies. */

#define _GNU_SOURCE
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#ifdef TALVENOR_LINKED
#include "talvenor/crash_handler.h"
#endif

/* A page nobody maps. */
static volatile uintptr_t fault_address = 0x10;

static void say(const char* word, long value) {
  char line[64];
  const int length = snprintf(line, sizeof line, "%s %ld\n", word, value);
  if (write(STDOUT_FILENO, line, (size_t)length) < 0) {
    _exit(70);
  }
}

__attribute__((noinline)) static void fault(void) {
  *(volatile int*)fault_address = 1;
  __asm__ volatile("" ::: "memory");
}

static int burst(long children) {
  int gate[2];
  if (pipe(gate) != 0) {
    return 73;
  }
  for (long i = 0; i < children; ++i) {
    const pid_t child = fork();
    if (child < 0) {
      return 74;
    }
    if (child == 0) {
      close(gate[1]);
      char byte;
      while (read(gate[0], &byte, 1) != 0) {
      }
      fault();
      _exit(1);
    }
  }
  close(gate[1]); /* every child faults now */
  long crashed = 0;
  int status = 0;
  while (wait(&status) > 0) {
    crashed += WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV;
  }
  say("crashed", crashed);
  return 0;
}

static void* sleeper(void* unused) {
  (void)unused;
  for (;;) {
    pause();
  }
  return NULL;
}

static int wait_then(long threads, const char* then) {
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  sigprocmask(SIG_BLOCK, &usr1, NULL); /* the threads inherit the mask */
  for (long i = 0; i < threads; ++i) {
    pthread_t thread;
    if (pthread_create(&thread, NULL, sleeper, NULL) != 0) {
      return 75;
    }
  }
  say("pid", getpid());
  /* "FD:INODE:PID", the run's handler process last. */
  const char* run = getenv("TALVENOR_HANDLER_FD");
  const char* handler = run != NULL ? strrchr(run, ':') : NULL;
  if (handler != NULL) {
    say("handler", strtol(handler + 1, NULL, 10));
  }
  int signal = 0;
  sigwait(&usr1, &signal);
  if (strcmp(then, "fault") == 0) {
    fault();
    return 1;
  }
  return 0;
}

int main(int argc, char** argv) {
#ifdef TALVENOR_LINKED
  if (talvenor_crash_handler_start(NULL) != 0) {
    return 72;
  }
#endif
  if (argc == 3 && strcmp(argv[1], "burst") == 0) {
    return burst(strtol(argv[2], NULL, 10));
  }
  if (argc == 4 && strcmp(argv[1], "wait") == 0) {
    return wait_then(strtol(argv[2], NULL, 10), argv[3]);
  }
  fprintf(stderr, "handler_load_program: unknown mode\n");
  return 64;
}
