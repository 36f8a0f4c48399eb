// A program that crashes as its argument says, each way one a minidump's copy of the process
// must survive: many threads, a huge stack, and a crashed thread whose stack pointer leads
// nowhere readable.
//   threads     1,000 threads parked in a futex wait, then the main thread faults
//   big-stack   a thread on a 64 MiB stack fills 16 MiB of it with a recursion and faults
//   vvar        a thread's stack pointer is moved into the kernel's [vvar] mapping, a special
//               mapping of the kernel's time data that a reader from outside may or may not
//               be let read (no character device an unprivileged program can open gives it
//               an I/O mapping: /dev/zero shared is plain shared memory), and it faults there
//   shared-zero the same, into a shared mapping of /dev/zero
//   prot-none   the same, into a mapping no access is allowed to
//   unmapped    the same, into a hole no mapping covers
// The thread that moves its stack pointer cannot run a signal handler on its own stack:
// only an alternate signal stack gives a crash handler somewhere to run.
#define _GNU_SOURCE
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

static atomic_int parked;
static int gate;  // nobody wakes it

static void* park(void* argument) {
  (void)argument;
  atomic_fetch_add(&parked, 1);
  for (;;) {
    syscall(SYS_futex, &gate, FUTEX_WAIT_PRIVATE, 0, NULL);
  }
  return NULL;
}

__attribute__((noinline)) static void writeThrough(volatile int* pointer) {
  *pointer = 42;
}

// 4 KiB a frame, each one written so that the pages are really used; the bottom one faults.
__attribute__((noinline)) static int fill(int depth) {
  volatile char frame[4096];
  memset((char*)frame, depth & 0xff, sizeof frame);
  if (depth == 0) {
    writeThrough(NULL);
    return frame[0];
  }
  return fill(depth - 1) + frame[depth & 4095];
}

static void* bigStack(void* argument) {
  (void)argument;
  fill(16 * 256);
  return NULL;
}

// Moves the stack pointer to `sp` and writes through a null pointer at once, with no call
// or push between them.
__attribute__((noinline, noreturn)) static void faultWithStackAt(uintptr_t sp) {
#if defined(__x86_64__)
  __asm__ volatile("mov %0, %%rsp\n\txor %%eax, %%eax\n\tmovl $1, (%%rax)"
                   :
                   : "r"(sp)
                   : "rax", "memory");
#elif defined(__aarch64__)
  __asm__ volatile("mov sp, %0\n\tmov x9, #0\n\tstr wzr, [x9]" : : "r"(sp) : "x9", "memory");
#else
#error "no stack pointer move for this machine"
#endif
  __builtin_unreachable();
}

// The start of the mapping /proc/self/maps names `name`, or 0.
static uintptr_t mappingNamed(const char* name) {
  FILE* maps = fopen("/proc/self/maps", "r");
  if (maps == NULL) {
    return 0;
  }
  char line[512];
  uintptr_t found = 0;
  while (found == 0 && fgets(line, sizeof line, maps) != NULL) {
    unsigned long start = 0;
    char path[256] = "";
    if (sscanf(line, "%lx-%*x %*s %*s %*s %*s %255s", &start, path) >= 1 &&
        strcmp(path, name) == 0) {
      found = start;
    }
  }
  fclose(maps);
  return found;
}

static const char* how;

// Where the stack pointer goes: the middle of a page of the mapping, 16-byte aligned.
static uintptr_t badStack(void) {
  const long page = sysconf(_SC_PAGESIZE);
  void* mapped = MAP_FAILED;
  if (strcmp(how, "vvar") == 0) {
    const uintptr_t vvar = mappingNamed("[vvar]");
    return vvar ? vvar + (uintptr_t)page / 2 : 0;
  }
  if (strcmp(how, "shared-zero") == 0) {
    const int fd = open("/dev/zero", O_RDWR | O_CLOEXEC);
    mapped = mmap(NULL, (size_t)page * 4, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  } else if (strcmp(how, "prot-none") == 0) {
    mapped = mmap(NULL, (size_t)page * 4, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  } else if (strcmp(how, "unmapped") == 0) {
    // A mapping taken and given back leaves a hole where nothing is mapped.
    mapped = mmap(NULL, (size_t)page * 4, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped != MAP_FAILED) {
      munmap(mapped, (size_t)page * 4);
    }
  }
  return mapped == MAP_FAILED ? 0 : (uintptr_t)mapped + (uintptr_t)page * 2;
}

static void* strayStack(void* argument) {
  const uintptr_t sp = (uintptr_t)argument;
  faultWithStackAt(sp);
}

int main(int argc, char** argv) {
  how = argc > 1 ? argv[1] : "";
  pthread_t thread;
  if (strcmp(how, "threads") == 0) {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, 64 * 1024);
    for (int i = 0; i < 1000; ++i) {
      if (pthread_create(&thread, &attributes, park, NULL) != 0) {
        fprintf(stderr, "hostile: thread %d not started\n", i);
        return 2;
      }
    }
    while (atomic_load(&parked) < 1000) {
      usleep(1000);
    }
    writeThrough(NULL);
  } else if (strcmp(how, "big-stack") == 0) {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, 64u << 20);
    pthread_create(&thread, &attributes, bigStack, NULL);
    pthread_join(thread, NULL);
  } else {
    const uintptr_t sp = badStack();
    if (sp == 0) {
      fprintf(stderr, "hostile: no mapping for %s\n", how);
      return 2;
    }
    pthread_create(&thread, NULL, strayStack, (void*)(sp & ~(uintptr_t)15));
    pthread_join(thread, NULL);
  }
  return 1;
}
