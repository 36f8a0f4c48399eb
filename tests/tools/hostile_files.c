/* A program whose mapped files turn against the crash capture, for its hostile-file tests.
 *
 *   hostile_files device         maps /dev/zero twice (shared, and private and executable
 *                                where the system allows) and calls into the executable
 *                                mapping, where zeros make a faulting write (x86_64)
 *   hostile_files fifo           moves its own executable away, makes a FIFO in its place,
 *                                faults
 *   hostile_files unlinked-fifo  deletes its own executable, makes a FIFO in its place,
 *                                faults
 *   hostile_files replace FILE   renames FILE over its own executable, as a package update
 *                                does, and faults
 *   hostile_files map FILE       maps FILE whole and calls the code at its offset 0x1000
 *                                (x86_64), which faults
 *   hostile_files overwrite FILE NEW
 *                                maps FILE whole, keeps a private copy of its first page,
 *                                writes NEW's bytes over FILE in place, and calls the code at
 *                                offset 0x1000 (x86_64)
 *
 * Every mode prints "pid N" first. A mode that calls into a mapping prints "calls ADDRESS"
 * (hexadecimal) just before; where it cannot (another machine, a file system that allows
 * no executable mappings), it faults in its own code, as the other modes do, by writing
 * to address 0x10. Built twice by the tests: with -DUPGRADED its functions carry other
 * names, and it is another build of the same program. */

#define _GNU_SOURCE
#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef UPGRADED
#define NAMED(name) upgraded_##name
#else
#define NAMED(name) name
#endif

static volatile uintptr_t fault_address = 0x10;

static void say(const char* word, unsigned long value, int hex) {
  char line[64];
  const int length = snprintf(line, sizeof line, hex ? "%s %#lx\n" : "%s %lu\n", word, value);
  if (length > 0) {
    ssize_t ignored = write(STDOUT_FILENO, line, (size_t)length);
    (void)ignored;
  }
}

#ifdef UPGRADED
/* Moves the upgraded build's code, so that its addresses name other functions. */
__attribute__((noinline, used)) int upgraded_padding(int value) {
  __asm__ volatile(".fill 4096, 1, 0x90" ::: "memory");
  return value + 1;
}
#endif

__attribute__((noinline)) void NAMED(fault_in_program)(void) {
  *(volatile int*)fault_address = 1;
  __asm__ volatile("" ::: "memory");
}

/* Calls the code at `address`, which faults, where this machine's code is known; faults
 * here otherwise. */
__attribute__((noinline)) void NAMED(call_mapped_code)(void* mapping, uintptr_t address) {
#if defined(__x86_64__)
  if (mapping != MAP_FAILED) {
    say("calls", address, 1);
    /* rax holds the target: zeros decode as "add %al, (%rax)", a write to the mapping
     * itself, which is not writable. */
    __asm__ volatile("mov %0, %%rax\n\tcall *%%rax" : : "r"(address) : "rax", "memory");
  }
#else
  (void)mapping;
  (void)address;
#endif
  NAMED(fault_in_program)();
}

/* Maps `length` bytes of the descriptor executable, or readable only where that is
 * refused. */
static void* map_code(int descriptor, size_t length, int writable, void** executable) {
  const int access = PROT_READ | (writable ? PROT_WRITE : 0);
  void* mapped = mmap(NULL, length, access | PROT_EXEC, MAP_PRIVATE, descriptor, 0);
  *executable = mapped;
  if (mapped == MAP_FAILED) {
    mapped = mmap(NULL, length, access, MAP_PRIVATE, descriptor, 0);
  }
  return mapped;
}

static char* own_path(void) {
  static char path[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) {
    return NULL;
  }
  path[length] = '\0';
  return path;
}

static int device(void) {
  const int zero = open("/dev/zero", O_RDWR);
  if (zero < 0) {
    return 65;
  }
  void* executable = MAP_FAILED;
  void* shared = mmap(NULL, 0x4000, PROT_READ, MAP_SHARED, zero, 0);
  void* code = map_code(zero, 0x4000, 0, &executable);
  if (shared == MAP_FAILED || code == MAP_FAILED) {
    return 65;
  }
  NAMED(call_mapped_code)(executable, (uintptr_t)code);
  return 0;
}

static int fifo_in_place(int keep) {
  const char* path = own_path();
  if (path == NULL) {
    return 65;
  }
  char moved[PATH_MAX + 8];
  snprintf(moved, sizeof moved, "%s.moved", path);
  if ((keep ? rename(path, moved) : unlink(path)) != 0 || mkfifo(path, 0600) != 0) {
    return 65;
  }
  NAMED(fault_in_program)();
  return 0;
}

static int replace(const char* file) {
  const char* path = own_path();
  if (path == NULL || rename(file, path) != 0) {
    return 65;
  }
  NAMED(fault_in_program)();
  return 0;
}

static int map(const char* file) {
  const int descriptor = open(file, O_RDONLY);
  struct stat status;
  if (descriptor < 0 || fstat(descriptor, &status) != 0 || status.st_size < 0x2000) {
    return 65;
  }
  void* executable = MAP_FAILED;
  void* mapped = map_code(descriptor, (size_t)status.st_size, 0, &executable);
  if (mapped == MAP_FAILED) {
    return 65;
  }
  NAMED(call_mapped_code)(executable, (uintptr_t)mapped + 0x1000);
  return 0;
}

static int overwrite(const char* file, const char* replacement) {
  const int descriptor = open(file, O_RDWR);
  const int source = open(replacement, O_RDONLY);
  struct stat status;
  if (descriptor < 0 || source < 0 || fstat(source, &status) != 0 || status.st_size < 0x2000) {
    return 65;
  }
  void* executable = MAP_FAILED;
  volatile char* mapped = map_code(descriptor, (size_t)status.st_size, 1, &executable);
  if (mapped == MAP_FAILED) {
    return 65;
  }
  /* A write makes the first page the program's own copy, which keeps the old bytes. */
  mapped[0] = mapped[0];
  char buffer[4096];
  for (off_t offset = 0; offset < status.st_size;) {
    const ssize_t got = pread(source, buffer, sizeof buffer, offset);
    if (got <= 0 || pwrite(descriptor, buffer, (size_t)got, offset) != got) {
      return 65;
    }
    offset += got;
  }
  NAMED(call_mapped_code)(executable, (uintptr_t)mapped + 0x1000);
  return 0;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr,
            "usage: hostile_files device|fifo|unlinked-fifo|replace FILE|map FILE|"
            "overwrite FILE NEW\n");
    return 64;
  }
  say("pid", (unsigned long)getpid(), 0);
  const char* mode = argv[1];
  if (strcmp(mode, "device") == 0) {
    return device();
  } else if (strcmp(mode, "fifo") == 0) {
    return fifo_in_place(1);
  } else if (strcmp(mode, "unlinked-fifo") == 0) {
    return fifo_in_place(0);
  } else if (strcmp(mode, "replace") == 0 && argc > 2) {
    return replace(argv[2]);
  } else if (strcmp(mode, "map") == 0 && argc > 2) {
    return map(argv[2]);
  } else if (strcmp(mode, "overwrite") == 0 && argc > 3) {
    return overwrite(argv[2], argv[3]);
  }
  fprintf(stderr, "hostile_files: unknown mode %s\n", mode);
  return 64;
}
