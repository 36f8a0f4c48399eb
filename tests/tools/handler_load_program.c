/* A program that loads the crash handler's handler process, for its tests: many processes
 * crashing at once, and a crash whose capture takes a while. Built as it is (protected by
 * `talvenor run`), and with the crash handler linked in (TALVENOR_LINKED), which it then
 * starts itself.
 *
 *   handler_load_program burst N
 *       forks N children that fault at the same moment, released by one pipe's end, then
 *       prints "crashed K" (how many died of SIGSEGV) and exits 0
 *   handler_load_program flood N
 *       under `talvenor run`: a child floods the run's handler process, connecting to its
 *       listening socket and handing channels over its socket pair, none of which ever
 *       brings a crash, and holds all it can; a second later a burst of N crashes as
 *       above. Prints "crashed K" as burst does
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
#include <sys/socket.h>
#include <sys/un.h>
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

/* Hands over one end of a new socket pair, as a crashing process does, and keeps the other
 * end; -1 when it cannot. */
static int hand_over(int shared) {
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
    return -1;
  }
  const uint32_t message[8] = {0x32484354u /* the protocol's magic */, 1 /* a channel */};
  struct iovec part = {(void*)message, sizeof message};
  union {
    char bytes[CMSG_SPACE(sizeof(int))];
    struct cmsghdr align;
  } control;
  memset(&control, 0, sizeof control);
  struct msghdr header = {.msg_iov = &part, .msg_iovlen = 1};
  header.msg_control = control.bytes;
  header.msg_controllen = sizeof control.bytes;
  struct cmsghdr* rights = CMSG_FIRSTHDR(&header);
  rights->cmsg_level = SOL_SOCKET;
  rights->cmsg_type = SCM_RIGHTS;
  rights->cmsg_len = CMSG_LEN(sizeof(int));
  memcpy(CMSG_DATA(rights), &ends[1], sizeof(int));
  sendmsg(shared, &header, MSG_NOSIGNAL | MSG_DONTWAIT);
  close(ends[1]);
  return ends[0];
}

/* Connects to the run's listening socket and hands channels over its socket pair, for
 * ever, holding every end it made for as long as its descriptors last. */
static void flood(void) {
  const char* run = getenv("TALVENOR_HANDLER_FD");
  const char* path = getenv("TALVENOR_HANDLER_SOCKET");
  const int shared = run != NULL ? atoi(run) : -1;
  struct sockaddr_un address;
  memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  if (path != NULL) {
    strncpy(address.sun_path, path, sizeof address.sun_path - 1);
  }
  for (;;) {
    const int connected = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (connected >= 0 &&
        connect(connected, (const struct sockaddr*)&address, sizeof address) != 0) {
      close(connected);
    }
    if ((shared < 0 || hand_over(shared) < 0) && connected < 0) {
      usleep(1000); /* out of descriptors: what it holds, it holds */
    }
  }
}

static int burst(long children) {
  int gate[2];
  pid_t* forked = calloc((size_t)children + 1, sizeof *forked);
  if (forked == NULL || pipe(gate) != 0) {
    return 73;
  }
  for (long i = 0; i < children; ++i) {
    forked[i] = fork();
    if (forked[i] < 0) {
      return 74;
    }
    if (forked[i] == 0) {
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
  for (long i = 0; i < children; ++i) {
    int status = 0;
    if (waitpid(forked[i], &status, 0) == forked[i]) {
      crashed += WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV;
    }
  }
  say("crashed", crashed);
  free(forked);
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
  if (argc == 3 && strcmp(argv[1], "flood") == 0) {
    const pid_t flooder = fork();
    if (flooder == 0) {
      flood();
    }
    if (flooder < 0) {
      return 76;
    }
    sleep(1); /* the flood is on */
    const int status = burst(strtol(argv[2], NULL, 10));
    kill(flooder, SIGKILL);
    return status;
  }
  if (argc == 4 && strcmp(argv[1], "wait") == 0) {
    return wait_then(strtol(argv[2], NULL, 10), argv[3]);
  }
  fprintf(stderr, "handler_load_program: unknown mode\n");
  return 64;
}
