/* A program whose own names and headers are not what a capture expects, for the tests of
 * how a capture reads them.
 *
 *   foreign_names segv             faults (the tests run it from a file whose name holds a
 *                                  line feed)
 *   foreign_names line-feed-name   names its thread "line\nfeed", then faults
 *   foreign_names rewrite-headers  overwrites its own program headers in memory, as a packer
 *                                  or a self-modifying loader does, then faults
 *
 * Every mode prints "pid N" first. */

#define _GNU_SOURCE
#include <elf.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

/* The ELF header of this program, where the linker puts its mapping's start. */
extern const char __executable_start;

static volatile uintptr_t fault_address = 0x10;

__attribute__((noinline)) static void fault(void) {
  *(volatile int*)fault_address = 1;
  __asm__ volatile("" ::: "memory");
}

/* The interpreter entry is what marks a position-independent main program; without it the
 * mapped headers read like a library's. */
static int rewrite_headers(void) {
  const uintptr_t header = (uintptr_t)&__executable_start;
  const long page = sysconf(_SC_PAGESIZE);
  void* first = (void*)(header & ~(uintptr_t)(page - 1));
  if (mprotect(first, (size_t)page, PROT_READ | PROT_WRITE) != 0) {
    return 3;
  }
  Elf64_Ehdr* elf = (Elf64_Ehdr*)header;
  Elf64_Phdr* program = (Elf64_Phdr*)(header + elf->e_phoff);
  for (int i = 0; i < elf->e_phnum; ++i) {
    if (program[i].p_type == PT_INTERP) {
      program[i].p_type = PT_NULL;
    }
  }
  fault();
  return 1;
}

int main(int argc, char** argv) {
  printf("pid %ld\n", (long)getpid());
  fflush(stdout);
  const char* mode = argc > 1 ? argv[1] : "";
  if (strcmp(mode, "line-feed-name") == 0) {
    prctl(PR_SET_NAME, "line\nfeed", 0, 0, 0);
    fault();
    return 1;
  }
  if (strcmp(mode, "rewrite-headers") == 0) {
    return rewrite_headers();
  }
  if (strcmp(mode, "segv") == 0) {
    fault();
    return 1;
  }
  fprintf(stderr, "foreign_names: unknown mode %s\n", mode);
  return 64;
}
