/* A program that fails a sanitizer's check, for the tests of the crash handler's sanitizer
 * reports. Its one argument says which:
 *
 *   heap      writes past the end of a heap block (AddressSanitizer)
 *   segv      writes through a pointer to no memory (AddressSanitizer's own SEGV report)
 *   overflow  overflows a signed addition (UndefinedBehaviorSanitizer)
 *   go-on     shifts by more than the width, a check built to recover, then exits 0
 *
 * Built with TALVENOR_LINKED, it starts the crash handler first; when that cannot start, it
 * runs unprotected, saying nothing. */

#include <stdlib.h>
#include <string.h>

#if defined(TALVENOR_LINKED)
#include "talvenor/crash_handler.h"
#endif

__attribute__((noinline)) static int add(int a, int b) {
  return a + b;
}

__attribute__((noinline)) static int shift(int value, int by) {
  return value << by;
}

int main(int argc, char** argv) {
#if defined(TALVENOR_LINKED)
  (void)talvenor_crash_handler_start(NULL);
#endif
  if (argc != 2) {
    return 2;
  }
  /* The values depend on argc, so that no check is decided at build time. */
  if (strcmp(argv[1], "heap") == 0) {
    char* volatile block = malloc(4);
    block[argc + 2] = 1;
    free(block);
  } else if (strcmp(argv[1], "segv") == 0) {
    *(volatile int*)(long)(argc * 8) = 1;
  } else if (strcmp(argv[1], "overflow") == 0) {
    return add(0x7fffffff, argc) == 0;
  } else if (strcmp(argv[1], "go-on") == 0) {
    return shift(1, argc * 40) == 12345;
  }
  return 0;
}
