// A program that crashes with images a symbolizer must survive. Run as
// `hostile_symbols MODE`, it crashes with SIGSEGV in crash_here(), called from main():
//   segv   plainly (the tests damage a copy of this file's debug information first)
//   zero   in code mapped from /dev/zero, called from crash_here()
//   fifo   after its own file has been replaced by a FIFO of the same name

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

static volatile int* volatile nowhere = (int*)0x10;

// Jumps to `code` with a null accumulator: /dev/zero's bytes decode as
// `add %al, (%rax)`, which then faults at the first of them.
static void enter(void* code) {
#if defined(__x86_64__)
  __asm__ volatile("xor %%eax, %%eax\n\tjmp *%0" : : "r"(code) : "rax", "memory");
#else
  (void)code;
#endif
}

__attribute__((noinline)) void crash_here(const char* mode) {
  if (strcmp(mode, "zero") == 0) {
    const int zero = open("/dev/zero", O_RDONLY);
    void* code = mmap(NULL, 2 * 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE, zero, 0);
    if (code != MAP_FAILED) {
      enter(code);
    }
  }
  *nowhere = 1;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s segv|zero|fifo\n", argv[0]);
    return 2;
  }
  if (strcmp(argv[1], "fifo") == 0) {
    char self[4096];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (length <= 0) {
      return 3;
    }
    self[length] = '\0';
    if (unlink(self) != 0 || mkfifo(self, 0600) != 0) {
      return 3;
    }
  }
  printf("pid %d\n", (int)getpid());
  fflush(stdout);
  crash_here(argv[1]);
  return 0;
}
