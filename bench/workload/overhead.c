// The program the crash handler's overhead comparison runs: the work that a supervisor
// that traces the program pays for and a crash handler should not.
//
// Build: cc -O2 -pthread overhead.c -o overhead
// Usage: overhead signals N   sends itself N signals, each handled
//        overhead threads N   creates and joins N threads, one at a time
//        overhead exec N      forks and execs /bin/true N times, one at a time

#define _GNU_SOURCE
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

static volatile sig_atomic_t handled;

static void on_signal(int signal) {
  (void)signal;
  ++handled;
}

static void* nothing(void* unused) {
  return unused;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: overhead signals|threads|exec N\n");
    return 2;
  }
  const long count = atol(argv[2]);
  if (strcmp(argv[1], "signals") == 0) {
    signal(SIGUSR1, on_signal);
    for (long i = 0; i < count; ++i) {
      raise(SIGUSR1);
    }
    return handled == count ? 0 : 1;
  }
  if (strcmp(argv[1], "threads") == 0) {
    for (long i = 0; i < count; ++i) {
      pthread_t thread;
      if (pthread_create(&thread, NULL, nothing, NULL) != 0 || pthread_join(thread, NULL) != 0) {
        return 1;
      }
    }
    return 0;
  }
  if (strcmp(argv[1], "exec") == 0) {
    for (long i = 0; i < count; ++i) {
      const pid_t child = fork();
      if (child == 0) {
        execl("/bin/true", "true", (char*)NULL);
        _exit(127);
      }
      int status = 0;
      if (child < 0 || waitpid(child, &status, 0) != child || status != 0) {
        return 1;
      }
    }
    return 0;
  }
  fprintf(stderr, "usage: overhead signals|threads|exec N\n");
  return 2;
}
