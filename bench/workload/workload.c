// The program the comparison with other stack tools runs: THREADS threads (the main
// thread and THREADS - 1 workers), each DEPTH calls deep in one recursive function, the
// workers parked at the bottom in a futex wait that never ends. Then the main thread,
// at the same depth, either crashes (mode "crash": a write through a null pointer, in a
// function inlined into the bottom frame) or parks like the workers (mode "wait") and
// prints "ready PID" so that a tool can attach to a process whose every stack is in
// place. Before crashing it prints "crashing at SECONDS" (the real-time clock) on
// standard error; given IDLE_MS, it first waits that long with every stack in place, as
// a program crashes that has run a while (its crash handler idle meanwhile).
//
// Build: cc -O2 -g -fno-omit-frame-pointer -pthread workload.c -o workload
// Usage: workload THREADS DEPTH crash|wait [IDLE_MS]

#define _GNU_SOURCE
#include <errno.h>
#include <limits.h>
#include <linux/futex.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

static atomic_int parked;
static int gate;  // the futex word the parked threads wait on; nobody wakes it
static volatile int sink;
static int depth;

// The futex wait is made here rather than through the C library's syscall(), so that the
// frame the thread sleeps in is the program's own, with its frame record, and a
// frame-pointer walk from the stopped thread sees every frame below it. It is inlined
// into park(), as store_through() is into crash(): both bottoms carry one inline frame.
static inline __attribute__((always_inline)) void futex_wait(int* word) {
#if defined(__x86_64__)
  register long op __asm__("rsi") = FUTEX_WAIT_PRIVATE;
  register long value __asm__("rdx") = 0;
  register long timeout __asm__("r10") = 0;
  long result = SYS_futex;
  // The nop keeps the address the thread resumes at inside this function.
  __asm__ volatile("syscall\n\tnop"
                   : "+a"(result)
                   : "D"(word), "r"(op), "r"(value), "r"(timeout)
                   : "rcx", "r11", "memory");
#elif defined(__aarch64__)
  register long x0 __asm__("x0") = (long)word;
  register long x1 __asm__("x1") = FUTEX_WAIT_PRIVATE;
  register long x2 __asm__("x2") = 0;
  register long x3 __asm__("x3") = 0;
  register long x8 __asm__("x8") = SYS_futex;
  __asm__ volatile("svc #0\n\tnop" : "+r"(x0) : "r"(x1), "r"(x2), "r"(x3), "r"(x8) : "memory");
#else
  syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, 0, NULL);
#endif
}

__attribute__((noinline)) static void park(void) {
  atomic_fetch_add(&parked, 1);
  // A local on the stack, and a loop that can end as far as the compiler knows: a leaf
  // function without either may be given no frame record.
  volatile int wakeups = 0;
  do {
    wakeups = wakeups + 1;
    futex_wait(&gate);
  } while (__atomic_load_n(&gate, __ATOMIC_RELAXED) == 0);
}

static inline __attribute__((always_inline)) void store_through(volatile int* pointer) {
  *pointer = 1;
}

__attribute__((noinline)) static void crash(void) {
  volatile int* volatile nowhere = NULL;
  store_through(nowhere);
  sink = 1;  // keeps the call in crash() from becoming a jump
}

// GCC could otherwise give the outermost call a copy of its own, under another name.
#if defined(__clang__)
#define NO_CLONE
#else
#define NO_CLONE __attribute__((noclone))
#endif

typedef void (*Bottom)(void);
static int descend(int remaining, Bottom bottom);
// Called through a volatile pointer, so that the compiler can neither see the recursion
// (and turn it into a loop) nor inline it.
static int (*volatile next)(int, Bottom) = descend;

__attribute__((noinline)) NO_CLONE static int descend(int remaining, Bottom bottom) {
  if (remaining <= 1) {
    bottom();
    sink = remaining;
    return 0;
  }
  const int below = next(remaining - 1, bottom);
  sink = below;  // work after the call: no tail call
  return below + 1;
}

static void* worker(void* unused) {
  (void)unused;
  pthread_setname_np(pthread_self(), "worker");
  descend(depth, park);
  return NULL;
}

int main(int argc, char** argv) {
  if (argc < 4 || argc > 5 || (strcmp(argv[3], "crash") != 0 && strcmp(argv[3], "wait") != 0)) {
    fprintf(stderr, "usage: %s THREADS DEPTH crash|wait [IDLE_MS]\n", argv[0]);
    return 2;
  }
  const long idle = argc == 5 ? atol(argv[4]) : 0;
  const int threads = atoi(argv[1]);
  depth = atoi(argv[2]);
  if (threads < 1 || depth < 1 || depth > 100000) {
    fprintf(stderr, "workload: THREADS and DEPTH must be positive\n");
    return 2;
  }

  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  // Small stacks keep a core file of many threads small; a frame here is under 64 bytes.
  size_t stack = 128 * 1024 + (size_t)depth * 128;
  if (stack < (size_t)PTHREAD_STACK_MIN) {
    stack = (size_t)PTHREAD_STACK_MIN;
  }
  pthread_attr_setstacksize(&attributes, stack);
  for (int i = 1; i < threads; ++i) {
    pthread_t thread;
    const int error = pthread_create(&thread, &attributes, worker, NULL);
    if (error != 0) {
      fprintf(stderr, "workload: cannot start thread %d: %s\n", i, strerror(error));
      return 1;
    }
  }
  while (atomic_load(&parked) < threads - 1) {
    const struct timespec pause = {0, 100000};
    nanosleep(&pause, NULL);
  }

  if (strcmp(argv[3], "wait") == 0) {
    printf("ready %d\n", (int)getpid());
    fflush(stdout);
    descend(depth, park);
  } else {
    if (idle > 0) {
      const struct timespec pause = {idle / 1000, (idle % 1000) * 1000000};
      nanosleep(&pause, NULL);
    }
    // The moment of the fault, to within the few microseconds of the descent, for a
    // supervisor's fault-to-report time.
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    fprintf(stderr, "crashing at %lld.%09ld\n", (long long)now.tv_sec, now.tv_nsec);
    descend(depth, crash);
  }
  return 0;
}
