/* Programs that fight the crash supervisor through the kernel rather than through their
 * own code, for its hostile-environment tests.
 *
 *   hostile_program settings       prints the signal dispositions, signal mask, file size
 *                                  limit and standard descriptors it started with, then exits
 *   hostile_program wait-fault     prints "pid N", waits for SIGUSR1, then faults
 *   hostile_program vfork-parked   one thread is parked in vfork() under a child that stopped
 *                                  itself; another thread then faults
 *   hostile_program exec-race      one thread faults; another calls execve 50 ms later
 *   hostile_program daemon         forks a worker and exits 3; the worker faults 300 ms later
 *   hostile_program pid-reuse      a child faults; a second child under the same pid faults
 *                                  (prints "no-reuse 0" when no child can get that pid)
 *   hostile_program exit N         exits N (what exec-race runs)
 *
 * Lines are written with write(2), so that none waits in a buffer when the program dies.
 * Every mode but settings prints "pid N" first. A thread about to fault prints
 * "crasher TID", except in wait-fault, whose reader may be gone by then. */

#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/sched.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

/* A page nobody maps. */
static volatile uintptr_t fault_address = 0x10;

static void say_text(const char* text) {
  ssize_t ignored = write(STDOUT_FILENO, text, strlen(text));
  (void)ignored;
}

static void say(const char* word, long value) {
  char line[64];
  snprintf(line, sizeof line, "%s %ld\n", word, value);
  say_text(line);
}

static long thread_id(void) {
  return (long)syscall(SYS_gettid);
}

__attribute__((noinline)) static void fault(void) {
  *(volatile int*)fault_address = 1;
  __asm__ volatile("" ::: "memory");
}

static void sleep_ms(long milliseconds) {
  struct timespec delay = {milliseconds / 1000, (milliseconds % 1000) * 1000000L};
  while (nanosleep(&delay, &delay) != 0 && errno == EINTR) {
  }
}

/* ---- settings ---- */

static const char* disposition(int signal) {
  struct sigaction action;
  if (sigaction(signal, NULL, &action) != 0) {
    return "unknown";
  }
  if (action.sa_handler == SIG_IGN) {
    return "ignored";
  }
  return action.sa_handler == SIG_DFL ? "default" : "handled";
}

static void print_limit(const char* name, rlim_t value) {
  char line[64];
  if (value == RLIM_INFINITY) {
    snprintf(line, sizeof line, " %s unlimited", name);
  } else {
    snprintf(line, sizeof line, " %s %llu", name, (unsigned long long)value);
  }
  say_text(line);
}

static int settings(void) {
  static const struct {
    int number;
    const char* name;
  } signals[] = {{SIGPIPE, "SIGPIPE"}, {SIGXFSZ, "SIGXFSZ"}, {SIGINT, "SIGINT"},
                 {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"},   {SIGQUIT, "SIGQUIT"}};
  char line[96];
  for (size_t i = 0; i < sizeof signals / sizeof signals[0]; ++i) {
    snprintf(line, sizeof line, "%s %s\n", signals[i].name, disposition(signals[i].number));
    say_text(line);
  }
  sigset_t mask;
  sigprocmask(SIG_SETMASK, NULL, &mask);
  say_text("blocked");
  for (int signal = 1; signal < 32; ++signal) {
    if (sigismember(&mask, signal)) {
      snprintf(line, sizeof line, " %d", signal);
      say_text(line);
    }
  }
  struct rlimit size;
  getrlimit(RLIMIT_FSIZE, &size);
  say_text("\nfile size");
  print_limit("soft", size.rlim_cur);
  print_limit("hard", size.rlim_max);
  say_text("\n");
  for (int fd = 0; fd <= 2; ++fd) {
    const int flags = fcntl(fd, F_GETFL);
    snprintf(line, sizeof line, "fd %d %s%s\n", fd, flags < 0 ? "closed" : "open",
             flags >= 0 && (flags & O_NONBLOCK) ? " non-blocking" : "");
    say_text(line);
  }
  return 0;
}

/* ---- wait-fault ---- */

static int wait_fault(void) {
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  sigprocmask(SIG_BLOCK, &usr1, NULL);
  say("pid", getpid());
  int got = 0;
  while (sigwait(&usr1, &got) != 0) {
  }
  fault();
  return 1;
}

/* ---- vfork-parked ---- */

static volatile pid_t vfork_child = 0;

static void* vforking_thread(void* unused) {
  (void)unused;
  pthread_setname_np(pthread_self(), "parked");
  say("parked", thread_id());
  /* The child runs on this thread's stack until it execs or exits, and stops at once:
   * this thread waits in the kernel for as long as the child stays stopped. */
  if (vfork() == 0) {
    vfork_child = getpid();
    kill(getpid(), SIGSTOP);
    _exit(0);
  }
  return NULL;
}

static int stopped(pid_t pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", (int)pid);
  const int fd = open(path, O_RDONLY);
  if (fd < 0) {
    return 0;
  }
  char text[512];
  const ssize_t got = read(fd, text, sizeof text - 1);
  close(fd);
  if (got <= 0) {
    return 0;
  }
  text[got] = '\0';
  const char* end = strrchr(text, ')');
  return end != NULL && (end[2] == 'T' || end[2] == 't');
}

static int vfork_parked(void) {
  say("pid", getpid());
  pthread_t thread;
  if (pthread_create(&thread, NULL, vforking_thread, NULL) != 0) {
    return 2;
  }
  for (int waited = 0; vfork_child == 0 || !stopped(vfork_child); ++waited) {
    if (waited == 10000) {
      return 2; /* the child never stopped */
    }
    sleep_ms(1);
  }
  say("vfork-child", vfork_child);
  say("crasher", thread_id());
  fault();
  return 1;
}

/* ---- exec-race ---- */

static pthread_barrier_t both_running;

static void* exec_thread(void* unused) {
  (void)unused;
  pthread_barrier_wait(&both_running);
  /* Long enough that a busy machine does not keep the faulting thread from its fault
     that long; short beside a capture, which holds this thread meanwhile. */
  sleep_ms(50);
  execl("/proc/self/exe", "hostile_program", "exit", "0", (char*)NULL);
  return NULL;
}

static int exec_race(void) {
  say("pid", getpid());
  pthread_barrier_init(&both_running, NULL, 2);
  pthread_t thread;
  if (pthread_create(&thread, NULL, exec_thread, NULL) != 0) {
    return 2;
  }
  say("crasher", thread_id());
  pthread_barrier_wait(&both_running);
  fault();
  return 1;
}

/* ---- daemon ---- */

static int daemon_mode(void) {
  say("pid", getpid());
  const pid_t worker = fork();
  if (worker < 0) {
    return 2;
  }
  if (worker == 0) {
    setsid();
    say("worker", getpid());
    sleep_ms(300);
    say("crasher", getpid());
    fault();
    _exit(1);
  }
  return 3;
}

/* ---- pid-reuse ---- */

static void crash_in_child(void) {
  say("crasher", getpid());
  fault();
  _exit(1);
}

/* A child under exactly `pid`, which is free: the child side returns 0. Asked for
 * directly where the kernel allows it, else pids are used up until it comes round again.
 * -1 when neither works. */
static pid_t fork_as(pid_t pid) {
  pid_t wanted = pid;
  struct clone_args arguments;
  memset(&arguments, 0, sizeof arguments);
  arguments.exit_signal = SIGCHLD;
  arguments.set_tid = (uint64_t)(uintptr_t)&wanted;
  arguments.set_tid_size = 1;
  const long direct = syscall(SYS_clone3, &arguments, sizeof arguments);
  if (direct >= 0) {
    return (pid_t)direct;
  }
  long most = 0;
  FILE* pid_max = fopen("/proc/sys/kernel/pid_max", "r");
  if (pid_max == NULL || fscanf(pid_max, "%ld", &most) != 1 || most > 65536) {
    if (pid_max != NULL) {
      fclose(pid_max);
    }
    return -1; /* too many pids to go round */
  }
  fclose(pid_max);
  for (long tries = 0; tries < 2 * most; ++tries) {
    const pid_t child = fork();
    if (child == 0) {
      if (getpid() != pid) {
        _exit(0);
      }
      return 0;
    }
    if (child < 0) {
      return -1;
    }
    if (child == pid) {
      return child;
    }
    waitpid(child, NULL, 0);
  }
  return -1;
}

static int pid_reuse(void) {
  say("pid", getpid());
  const pid_t first = fork();
  if (first == 0) {
    crash_in_child();
  }
  if (first < 0 || waitpid(first, NULL, 0) != first) {
    return 2;
  }
  const pid_t second = fork_as(first);
  if (second == 0) {
    crash_in_child();
  }
  if (second < 0) {
    say("no-reuse", 0);
    return 0;
  }
  waitpid(second, NULL, 0);
  return 0;
}

int main(int argc, char** argv) {
  const char* mode = argc > 1 ? argv[1] : "";
  if (strcmp(mode, "settings") == 0) {
    return settings();
  }
  if (strcmp(mode, "wait-fault") == 0) {
    return wait_fault();
  }
  if (strcmp(mode, "vfork-parked") == 0) {
    return vfork_parked();
  }
  if (strcmp(mode, "exec-race") == 0) {
    return exec_race();
  }
  if (strcmp(mode, "daemon") == 0) {
    return daemon_mode();
  }
  if (strcmp(mode, "pid-reuse") == 0) {
    return pid_reuse();
  }
  if (strcmp(mode, "exit") == 0 && argc > 2) {
    return atoi(argv[2]);
  }
  fprintf(stderr,
          "usage: hostile_program settings|wait-fault|vfork-parked|exec-race|daemon|"
          "pid-reuse|exit N\n");
  return 64;
}
