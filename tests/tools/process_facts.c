/* A program that crashes in the ways the process facts of a report are tested on.
 *
 *   process_facts null [ARGUMENT...]  writes through a NULL pointer
 *   process_facts sent                 dies of a SIGSEGV that a child it forked sends it
 *   process_facts threads N            starts N - 1 threads, then writes through NULL with
 *                                      all N running
 *   process_facts recurse N            writes through NULL N calls deep
 *
 * Every mode prints "pid N" and "ppid N" first; `sent` then prints "sender N", the pid of
 * the process that sends the signal. */

#define _GNU_SOURCE
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* A load from a volatile pointer: the compiler cannot turn the write into a trap of its
 * own. */
static int* volatile nowhere = NULL;

static void say(const char* word, long value) {
  printf("%s %ld\n", word, value);
  fflush(stdout);
}

__attribute__((noinline)) static void write_through_null(void) {
  *nowhere = 1;
}

__attribute__((noinline)) static int recurse(int depth) {
  if (depth <= 1) {
    write_through_null();
    return 0;
  }
  const int below = recurse(depth - 1);
  /* Something of this frame is used after the call: no tail call, one frame per level. */
  __asm__ volatile("" : : "r"(depth) : "memory");
  return below;
}

static int sent(void) {
  int go[2];
  if (pipe(go) != 0) {
    return 65;
  }
  const pid_t sender = fork();
  if (sender < 0) {
    return 65;
  }
  if (sender == 0) {
    char byte = 0;
    close(go[1]);
    if (read(go[0], &byte, 1) == 1) {
      kill(getppid(), SIGSEGV);
    }
    _exit(0);
  }
  say("sender", (long)sender);
  close(go[0]);
  if (write(go[1], "x", 1) != 1) {
    return 65;
  }
  for (;;) {
    pause();
  }
}

static pthread_barrier_t started;

static void* wait_for_ever(void* unused) {
  (void)unused;
  pthread_barrier_wait(&started);
  for (;;) {
    pause();
  }
  return NULL;
}

static int threads(long count) {
  if (count < 1 || pthread_barrier_init(&started, NULL, (unsigned)count) != 0) {
    return 64;
  }
  pthread_attr_t small;
  pthread_attr_init(&small);
  pthread_attr_setstacksize(&small, 64 * 1024);
  for (long i = 1; i < count; ++i) {
    pthread_t thread;
    if (pthread_create(&thread, &small, wait_for_ever, NULL) != 0) {
      return 65;
    }
  }
  pthread_barrier_wait(&started);
  write_through_null();
  return 0;
}

int main(int argc, char** argv) {
  say("pid", (long)getpid());
  say("ppid", (long)getppid());
  if (argc >= 2 && strcmp(argv[1], "null") == 0) {
    write_through_null();
  } else if (argc == 2 && strcmp(argv[1], "sent") == 0) {
    return sent();
  } else if (argc == 3 && strcmp(argv[1], "threads") == 0) {
    return threads(strtol(argv[2], NULL, 10));
  } else if (argc == 3 && strcmp(argv[1], "recurse") == 0) {
    return recurse((int)strtol(argv[2], NULL, 10));
  }
  fprintf(stderr, "usage: process_facts null|sent|threads N|recurse N\n");
  return 64;
}
