/* A program that links the crash handler and crashes in the ways a crash handler must
 * survive, for the crash handler's tests.
 *
 *   crash_handler_program MODE
 *
 *   exit             starts the crash handler and exits 0
 *   start-status     prints "start N", N what starting the crash handler returned, then
 *                    faults
 *   overflow-main    overflows the main thread's stack
 *   overflow-thread  a thread that set itself up overflows its stack
 *   wait-fault       prints "pid N", waits for SIGUSR1, then faults
 *   two-threads      two threads fault at the same moment
 *   fork-crashes     forks 4 children that fault at the same moment, then prints "child
 *                    PID SIGNAL" for each as it ends and exits 0
 *   handler-before   a SIGSEGV handler installed before the crash handler recovers
 *   handler-after    a SIGSEGV handler installed after it recovers
 *   handler-chains   a SIGSEGV handler installed after it hands the fault on to the one
 *                    it replaced, as a language runtime does when it gives up
 *   fault-in-handler a SIGBUS handler installed before the crash handler faults itself
 *   after-reraises, after-returns, after-faults, after-aborts, after-exits
 *                    a SIGSEGV handler installed after the crash handler gives up on a
 *                    fault: it restores the default and raises the signal again, restores
 *                    the default and returns to the fault, faults itself, aborts, or ends
 *                    the process with _exit(3)
 *   after-recovers   a SIGSEGV handler installed after it recovers from 10,000 faults
 *   late-exec        a second thread runs /bin/true 100 microseconds after the main one
 *                    faults, once the main one waits (for its capture)
 *   close-all, null-all
 *                    closes every descriptor (as a daemon does after it starts), or puts
 *                    /dev/null over each, then faults
 *   threads-and-signals
 *                    starts the crash handler, then a thread, and sets and raises a
 *                    SIGUSR1 handler through signal(); prints "thread 0" and "signal 1"
 *   report           reports a fatal condition of its own, prints "reported N" (what the
 *                    call returned), and goes on to exit 0
 *   drop-privileges UID GID FILE [dumpable | start-after]
 *                    a daemon giving up root: opens FILE, prints "descriptor N", becomes
 *                    UID and GID (and dumpable again, when asked, as a careless one does;
 *                    or starts the crash handler only then), prints "pid N", waits for
 *                    SIGUSR1, then faults
 *
 * Lines are written with write(2), so that none waits in a buffer when the program dies. */

#define _GNU_SOURCE
#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "talvenor/crash_handler.h"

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

/* Each call keeps a frame of its own with a buffer on it, until the stack runs out. */
__attribute__((noinline)) static int overflow(int depth) {
  volatile char buffer[512];
  buffer[0] = (char)depth;
  return overflow(depth + 1) + buffer[0];
}

static void* overflowing_thread(void* unused) {
  (void)unused;
  if (talvenor_crash_handler_thread_init() != 0) {
    _exit(71);
  }
  overflow(0);
  return NULL;
}

static pthread_barrier_t both_ready;

static void* faulting_thread(void* unused) {
  (void)unused;
  pthread_barrier_wait(&both_ready);
  fault();
  return NULL;
}

static sigjmp_buf recovery;

static void recover(int signal) {
  (void)signal;
  siglongjmp(recovery, 1);
}

static struct sigaction replaced;

static void hand_on(int signal, siginfo_t* info, void* context) {
  /* What a runtime does with a fault that is not its own: the handler it replaced decides. */
  sigaction(signal, &replaced, NULL);
  if ((replaced.sa_flags & SA_SIGINFO) != 0) {
    replaced.sa_sigaction(signal, info, context);
  }
}

static void fault_inside(int signal) {
  (void)signal;
  fault();
}

static void reraise(int number) {
  signal(number, SIG_DFL);
  raise(number);
}

static void restore_default(int number) {
  signal(number, SIG_DFL);
}

static void give_up_aborting(int signal) {
  (void)signal;
  abort();
}

static void give_up_exiting(int signal) {
  (void)signal;
  _exit(3);
}

/* Set by the main thread just before it faults. */
static atomic_int faulting;

/* Whether the main thread (whose thread id is the pid) is running or waiting to run: a
 * loaded machine can keep a crashing thread from the processor for longer than any delay
 * the other thread waits, and an exec then comes before the crash, not after it. */
static int main_thread_runnable(void) {
  char path[64];
  snprintf(path, sizeof path, "/proc/self/task/%ld/stat", (long)getpid());
  FILE* stat = fopen(path, "r");
  if (stat == NULL) {
    return 0;
  }
  char state = 'R';
  const int read = fscanf(stat, "%*d (%*[^)]) %c", &state);
  fclose(stat);
  return read == 1 && state == 'R';
}

static void* exec_soon(void* unused) {
  (void)unused;
  while (atomic_load(&faulting) == 0) {
  }
  struct timespec start;
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &start);
  long waited = 0;
  do {
    clock_gettime(CLOCK_MONOTONIC, &now);
    waited = (now.tv_sec - start.tv_sec) * 1000000000L + (now.tv_nsec - start.tv_nsec);
  } while (waited < 100000 || (main_thread_runnable() && waited < 2000000000L));
  execl("/bin/true", "true", (char*)NULL);
  return NULL;
}

static void* returns_argument(void* argument) {
  return argument;
}

static volatile sig_atomic_t usr1_seen;

static void note_usr1(int number) {
  (void)number;
  usr1_seen = 1;
}

static void install(int signal, void (*handler)(int)) {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, NULL);
}

static int start(void) {
  return talvenor_crash_handler_start(NULL);
}

/* Blocks SIGUSR1, says the process's pid, and faults once SIGUSR1 comes. */
static int wait_then_fault(void) {
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  sigprocmask(SIG_BLOCK, &usr1, NULL);
  say("pid", getpid());
  int signal = 0;
  sigwait(&usr1, &signal);
  fault();
  return 1;
}

/* Opens FILE, says its descriptor, and becomes UID and GID for good; 0 or an exit status. */
static int give_up_root(char** argv) {
  const uid_t user = (uid_t)strtoul(argv[2], NULL, 10);
  const gid_t group = (gid_t)strtoul(argv[3], NULL, 10);
  const int secret = open(argv[4], O_RDONLY);
  if (secret < 0) {
    return 74;
  }
  say("descriptor", secret);
  if (setgroups(0, NULL) != 0 || setresgid(group, group, group) != 0 ||
      setresuid(user, user, user) != 0) {
    return 75;
  }
  return 0;
}

int main(int argc, char** argv) {
  const char* mode = argc > 1 ? argv[1] : "";
  const int drops = strcmp(mode, "drop-privileges") == 0 && argc >= 5;
  const char* how = drops && argc > 5 ? argv[5] : "";
  if (drops && strcmp(how, "start-after") == 0) {
    const int failed = give_up_root(argv);
    if (failed != 0) {
      return failed;
    }
    if (start() != 0) {
      return 72;
    }
    return wait_then_fault();
  }
  if (strcmp(mode, "handler-before") == 0) {
    install(SIGSEGV, recover);
  } else if (strcmp(mode, "fault-in-handler") == 0) {
    install(SIGBUS, fault_inside);
  }
  const int started = start();
  if (strcmp(mode, "start-status") == 0) {
    say("start", started);
    fault();
    return 1;
  }
  if (started != 0) {
    return 72;
  }
  if (strcmp(mode, "exit") == 0) {
    return 0;
  }
  if (strcmp(mode, "overflow-main") == 0) {
    return overflow(0);
  }
  if (strcmp(mode, "overflow-thread") == 0) {
    pthread_t thread;
    pthread_create(&thread, NULL, overflowing_thread, NULL);
    pthread_join(thread, NULL);
    return 1;
  }
  if (strcmp(mode, "wait-fault") == 0) {
    return wait_then_fault();
  }
  if (drops) {
    const int failed = give_up_root(argv);
    if (failed != 0) {
      return failed;
    }
    if (strcmp(how, "dumpable") == 0) {
      prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
    }
    return wait_then_fault();
  }
  if (strcmp(mode, "two-threads") == 0) {
    pthread_barrier_init(&both_ready, NULL, 2);
    pthread_t thread;
    pthread_create(&thread, NULL, faulting_thread, NULL);
    faulting_thread(NULL);
    return 1;
  }
  if (strcmp(mode, "fork-crashes") == 0) {
    enum { CHILDREN = 4 };
    int gate[2];
    if (pipe(gate) != 0) {
      return 73;
    }
    pid_t children[CHILDREN];
    for (int i = 0; i < CHILDREN; ++i) {
      children[i] = fork();
      if (children[i] == 0) {
        close(gate[1]);
        char byte;
        while (read(gate[0], &byte, 1) != 0) {
        }
        fault();
        _exit(1);
      }
    }
    close(gate[1]); /* every child faults now */
    for (int i = 0; i < CHILDREN; ++i) {
      int status = 0;
      waitpid(children[i], &status, 0);
      char line[64];
      const int length = snprintf(line, sizeof line, "child %ld %d\n", (long)children[i],
                                  WIFSIGNALED(status) ? WTERMSIG(status) : -1);
      if (write(STDOUT_FILENO, line, (size_t)length) < 0) {
        return 70;
      }
    }
    return 0;
  }
  if (strcmp(mode, "handler-before") == 0 || strcmp(mode, "handler-after") == 0) {
    if (strcmp(mode, "handler-after") == 0) {
      install(SIGSEGV, recover);
    }
    if (sigsetjmp(recovery, 1) == 0) {
      fault();
      return 1;
    }
    return 0; /* recovered */
  }
  if (strcmp(mode, "handler-chains") == 0) {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_sigaction = hand_on;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    sigaction(SIGSEGV, &action, &replaced);
    fault();
    return 1;
  }
  if (strcmp(mode, "fault-in-handler") == 0) {
    raise(SIGBUS);
    return 1;
  }
  static const struct {
    const char* mode;
    void (*handler)(int);
  } giving_up[] = {{"after-reraises", reraise},
                   {"after-returns", restore_default},
                   {"after-faults", fault_inside},
                   {"after-aborts", give_up_aborting},
                   {"after-exits", give_up_exiting}};
  for (size_t i = 0; i < sizeof giving_up / sizeof giving_up[0]; ++i) {
    if (strcmp(mode, giving_up[i].mode) == 0) {
      install(SIGSEGV, giving_up[i].handler);
      fault();
      return 1;
    }
  }
  if (strcmp(mode, "late-exec") == 0) {
    pthread_t thread;
    pthread_create(&thread, NULL, exec_soon, NULL);
    atomic_store(&faulting, 1);
    fault();
    return 1;
  }
  if (strcmp(mode, "close-all") == 0) {
    syscall(SYS_close_range, 0, ~0u, 0);
    fault();
    return 1;
  }
  if (strcmp(mode, "null-all") == 0) {
    const int null = open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 1024; ++fd) {
      if (fd != null) {
        dup2(null, fd);
      }
    }
    fault();
    return 1;
  }
  if (strcmp(mode, "threads-and-signals") == 0) {
    pthread_t thread;
    const int created = pthread_create(&thread, NULL, returns_argument, NULL);
    say("thread", created);
    if (created == 0) {
      pthread_join(thread, NULL);
    }
    signal(SIGUSR1, note_usr1);
    raise(SIGUSR1);
    say("signal", usr1_seen);
    return 0;
  }
  if (strcmp(mode, "report") == 0) {
    say("reported", talvenor_crash_handler_report_details("the job queue lost a job",
                                                          "queue 7: 3 taken, 2 done"));
    return 0;
  }
  if (strcmp(mode, "after-recovers") == 0) {
    install(SIGSEGV, recover);
    static volatile int recovered = 0;
    sigsetjmp(recovery, 1);
    if (recovered++ < 10000) {
      fault();
    }
    return 0;
  }
  fprintf(stderr, "crash_handler_program: unknown mode %s\n", mode);
  return 64;
}
