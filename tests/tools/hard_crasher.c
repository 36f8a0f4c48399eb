/* Programs that make the crash supervisor's life hard, for its fault tests.
 *
 *   hard_crasher threads N          N threads in all; the last one started faults
 *   hard_crasher together           two threads fault at the same moment
 *   hard_crasher frames self|backward|long
 *                                   faults with the frame pointer on crafted frame records
 *   hard_crasher killed N DELAY_MS  a thread faults; a forked helper SIGKILLs the program
 *                                   DELAY_MS after the supervisor has stopped that thread
 *   hard_crasher leader-exits       the main thread ends, then another thread faults
 *   hard_crasher wait               waits for a signal; dies of SIGTERM
 *   hard_crasher wait-handled       waits for a signal; exits 42 on SIGTERM
 *   hard_crasher wait-cont          waits for SIGCONT, then exits 0
 *   hard_crasher wait-fault         waits for SIGUSR1, then faults
 *   hard_crasher seccomp-kill       a thread named "waiting" blocks; the main thread's own
 *                                   seccomp filter kills the process at its next getppid
 *
 * Every mode prints "pid N" first. A thread that is about to fault prints "crasher TID".
 * Lines are written with write(2), so that none waits in a buffer when the program dies. */

#define _GNU_SOURCE
#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

/* A page nobody maps: the faulting write's address is known to the tests. */
static volatile uintptr_t fault_address = 0x10;

static void say(const char* word, long value) {
  char line[64];
  const int length = snprintf(line, sizeof line, "%s %ld\n", word, value);
  if (length > 0) {
    ssize_t ignored = write(STDOUT_FILENO, line, (size_t)length);
    (void)ignored;
  }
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

static void block_forever(void) {
  for (;;) {
    pause();
  }
}

/* ---- threads N ---- */

static pthread_barrier_t all_started;

static void* waiting_thread(void* unused) {
  (void)unused;
  pthread_barrier_wait(&all_started);
  block_forever();
  return NULL;
}

static void* last_thread(void* unused) {
  (void)unused;
  pthread_setname_np(pthread_self(), "last");
  pthread_barrier_wait(&all_started);
  say("crasher", thread_id());
  fault();
  return NULL;
}

/* Starts count - 1 threads with small stacks, the last one running `last`. */
static int start_threads(long count, void* (*last)(void*)) {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, 64 * 1024);
  for (long i = 1; i < count; ++i) {
    pthread_t thread;
    if (pthread_create(&thread, &attributes, i + 1 == count ? last : waiting_thread, NULL) != 0) {
      return 0;
    }
  }
  pthread_attr_destroy(&attributes);
  return 1;
}

static int many_threads(long count) {
  if (count < 2 || pthread_barrier_init(&all_started, NULL, (unsigned)count) != 0 ||
      !start_threads(count, last_thread)) {
    return 65;
  }
  pthread_barrier_wait(&all_started);
  block_forever();
  return 0;
}

/* ---- together ---- */

static pthread_barrier_t both_ready;

static void* faulting_twin(void* name) {
  pthread_setname_np(pthread_self(), (const char*)name);
  say("crasher", thread_id());
  pthread_barrier_wait(&both_ready);
  fault();
  return NULL;
}

static int together(void) {
  pthread_t first, second;
  pthread_barrier_init(&both_ready, NULL, 2);
  if (pthread_create(&first, NULL, faulting_twin, "first") != 0 ||
      pthread_create(&second, NULL, faulting_twin, "second") != 0) {
    return 65;
  }
  block_forever();
  return 0;
}

/* ---- frames ---- */

/* Points the frame pointer at `records` and faults by writing to `address`. The
 * call-frame information describes a frame-pointer frame, so that an unwinder that reads
 * it follows the crafted records as well as one that walks frame pointers. */
void fault_in_frames(void* records, uintptr_t address);
#if defined(__x86_64__)
__asm__(
    ".text\n"
    ".globl fault_in_frames\n"
    ".type fault_in_frames, @function\n"
    "fault_in_frames:\n"
    ".cfi_startproc\n"
    "  mov %rdi, %rbp\n"
    ".cfi_def_cfa %rbp, 16\n"
    ".cfi_offset %rbp, -16\n"
    "  movl $1, (%rsi)\n"
    "  ud2\n"
    ".cfi_endproc\n"
    ".size fault_in_frames, .-fault_in_frames\n");
#else
void fault_in_frames(void* records, uintptr_t address) {
  (void)records;
  (void)address;
  _exit(66); /* the crafted frames are x86_64 only */
}
#endif

enum { kLongChain = 4096 };

struct frame_record {
  uintptr_t caller;
  uintptr_t return_address;
};

static struct frame_record records[kLongChain] __attribute__((aligned(16)));

/* A return address inside a function that keeps a frame pointer, as real ones are. */
__attribute__((noinline)) static uintptr_t return_address_here(void) {
  return (uintptr_t)__builtin_return_address(0);
}

static int frames(const char* shape) {
  const uintptr_t back = return_address_here();
  size_t count = 0;
  if (strcmp(shape, "self") == 0) {
    count = 1; /* a record that names itself as its caller */
    records[0].caller = (uintptr_t)&records[0];
  } else if (strcmp(shape, "backward") == 0) {
    count = 2; /* two records naming each other: the second points back */
    records[0].caller = (uintptr_t)&records[1];
    records[1].caller = (uintptr_t)&records[0];
  } else if (strcmp(shape, "long") == 0) {
    count = kLongChain; /* a well-formed chain far longer than any frame limit */
    for (size_t i = 0; i + 1 < count; ++i) {
      records[i].caller = (uintptr_t)&records[i + 1];
    }
    records[count - 1].caller = 0;
  } else {
    return 64;
  }
  for (size_t i = 0; i < count; ++i) {
    records[i].return_address = back;
  }
  say("crasher", thread_id());
  fault_in_frames(records, fault_address);
  return 3;
}

/* ---- killed ---- */

static pthread_barrier_t doomed_ready;
static int go[2];
static volatile long doomed_tid;

static void* doomed_thread(void* unused) {
  (void)unused;
  pthread_setname_np(pthread_self(), "doomed");
  doomed_tid = thread_id();
  pthread_barrier_wait(&doomed_ready);
  char byte;
  while (read(go[0], &byte, 1) < 0 && errno == EINTR) {
  }
  say("crasher", doomed_tid);
  fault();
  return NULL;
}

/* The state letter of a thread of `pid` from its stat file; 0 when it cannot be read. */
static char thread_state(pid_t pid, long tid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/task/%ld/stat", (int)pid, tid);
  FILE* file = fopen(path, "r");
  if (file == NULL) {
    return 0;
  }
  char text[512];
  const size_t length = fread(text, 1, sizeof text - 1, file);
  fclose(file);
  text[length] = '\0';
  const char* end = strrchr(text, ')');
  return end != NULL && end[1] == ' ' ? end[2] : 0;
}

static int killed(long count, long delay_ms) {
  if (count < 2 || pipe(go) != 0 || pthread_barrier_init(&doomed_ready, NULL, 2) != 0) {
    return 65;
  }
  pthread_barrier_init(&all_started, NULL, (unsigned)(count - 1));
  pthread_t doomed;
  if (pthread_create(&doomed, NULL, doomed_thread, NULL) != 0 ||
      !start_threads(count - 1, waiting_thread)) {
    return 65;
  }
  pthread_barrier_wait(&doomed_ready);
  pthread_barrier_wait(&all_started);

  int ready[2];
  if (pipe(ready) != 0) {
    return 65;
  }
  const pid_t program = getpid();
  const long tid = doomed_tid;
  const pid_t helper = fork();
  if (helper < 0) {
    return 65;
  }
  if (helper == 0) {
    close(ready[0]);
    say("helper", (long)getpid());
    ssize_t ignored = write(ready[1], "r", 1);
    (void)ignored;
    /* A thread in a tracing stop after the go is the faulting thread held by the
     * supervisor while it captures the crash. */
    for (int tries = 0; tries < 200000; ++tries) {
      const char state = thread_state(program, tid);
      if (state == 't') {
        sleep_ms(delay_ms);
        kill(program, SIGKILL);
        _exit(0);
      }
      if (state == 0 || state == 'Z' || state == 'X') {
        _exit(1);
      }
      usleep(50);
    }
    _exit(2);
  }
  close(ready[1]);
  char byte;
  while (read(ready[0], &byte, 1) < 0 && errno == EINTR) {
  }
  ssize_t ignored = write(go[1], "g", 1);
  (void)ignored;
  block_forever();
  return 0;
}

/* ---- leader-exits ---- */

static pid_t leader;

static void* outliving_thread(void* unused) {
  (void)unused;
  pthread_setname_np(pthread_self(), "outliving");
  /* The main thread's end shows as a zombie leader while this thread runs on. */
  while (thread_state(leader, (long)leader) != 'Z') {
    usleep(1000);
  }
  say("crasher", thread_id());
  fault();
  return NULL;
}

static int leader_exits(void) {
  leader = getpid();
  pthread_t thread;
  if (pthread_create(&thread, NULL, outliving_thread, NULL) != 0) {
    return 65;
  }
  pthread_exit(NULL);
}

/* ---- wait ---- */

static void exit_42(int signal) {
  (void)signal;
  _exit(42);
}

static volatile sig_atomic_t continued = 0;

static void note_continued(int signal) {
  (void)signal;
  continued = 1;
}

static void* idle_thread(void* unused) {
  (void)unused;
  block_forever();
  return NULL;
}

/* Waits with a second thread beside it, so that stops and signals meet more than one. */
static int wait_for(const char* mode) {
  /* SIGCONT and SIGUSR1 are taken only below, by the main thread: the other thread
   * inherits the blocked mask. */
  sigset_t blocked, previous;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGCONT);
  sigaddset(&blocked, SIGUSR1);
  sigprocmask(SIG_BLOCK, &blocked, &previous);
  pthread_t thread;
  if (pthread_create(&thread, NULL, idle_thread, NULL) != 0) {
    return 65;
  }
  struct sigaction action;
  memset(&action, 0, sizeof action);
  sigemptyset(&action.sa_mask);
  if (strcmp(mode, "wait-handled") == 0) {
    action.sa_handler = exit_42;
    sigaction(SIGTERM, &action, NULL);
  } else if (strcmp(mode, "wait-fault") == 0) {
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    say("ready", 1);
    int got = 0;
    while (sigwait(&usr1, &got) != 0) {
    }
    say("crasher", thread_id());
    fault();
    return 3;
  } else if (strcmp(mode, "wait-cont") == 0) {
    action.sa_handler = note_continued;
    sigaction(SIGCONT, &action, NULL);
    say("ready", 1);
    while (!continued) {
      sigsuspend(&previous);
    }
    return 0;
  }
  say("ready", 1);
  block_forever();
  return 0;
}

static void* wait_named(void* unused) {
  (void)unused;
  pthread_setname_np(pthread_self(), "waiting");
  pause();
  return NULL;
}

/* The process's own filter allows every call but getppid, which kills the whole process
 * (SIGSYS, core dumped): the kernel delivers no signal for it that anyone could stop. */
__attribute__((noinline)) static int killed_by_seccomp(void) {
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getppid, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog program = {sizeof filter / sizeof filter[0], filter};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    return 69;
  }
  say("crasher", (long)syscall(SYS_gettid));
  return (int)syscall(SYS_getppid);
}

static int seccomp_kill(void) {
  pthread_t thread;
  pthread_create(&thread, NULL, wait_named, NULL);
  sleep_ms(50); /* named */
  return killed_by_seccomp();
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: hard_crasher MODE [ARG...]\n");
    return 64;
  }
  say("pid", (long)getpid());
  const char* mode = argv[1];
  if (strcmp(mode, "threads") == 0 && argc > 2) {
    return many_threads(atol(argv[2]));
  }
  if (strcmp(mode, "together") == 0) {
    return together();
  }
  if (strcmp(mode, "frames") == 0 && argc > 2) {
    return frames(argv[2]);
  }
  if (strcmp(mode, "killed") == 0 && argc > 3) {
    return killed(atol(argv[2]), atol(argv[3]));
  }
  if (strcmp(mode, "leader-exits") == 0) {
    return leader_exits();
  }
  if (strcmp(mode, "seccomp-kill") == 0) {
    return seccomp_kill();
  }
  if (strncmp(mode, "wait", 4) == 0) {
    return wait_for(mode);
  }
  fprintf(stderr, "hard_crasher: unknown mode %s\n", mode);
  return 64;
}
