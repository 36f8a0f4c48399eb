/* Five kinds of crash, each from a function of its own, for the tests of grouping reports by
 * their signatures:
 *
 *   crash_kinds null|abort|assert|divide|raise
 *
 * null writes through a null pointer, abort calls abort() from a helper, assert fails an
 * assertion, divide divides by zero, raise raises SIGSEGV itself. */

#include <assert.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

__attribute__((noinline)) void write_null(volatile int* where) {
  *where = 1;
  __asm__ volatile("" ::: "memory"); /* keeps this frame from being a tail call */
}

__attribute__((noinline)) void give_up(void) {
  abort();
  __asm__ volatile("" ::: "memory");
}

__attribute__((noinline)) void check_answer(int answer) {
  assert(answer == 42 && "the answer");
  __asm__ volatile("" ::: "memory");
}

__attribute__((noinline)) int divide(volatile int dividend, volatile int divisor) {
  const int quotient = dividend / divisor;
  __asm__ volatile("" ::: "memory");
  return quotient;
}

__attribute__((noinline)) void raise_here(void) {
  raise(SIGSEGV);
  __asm__ volatile("" ::: "memory");
}

int main(int argc, char** argv) {
  const char* mode = argc > 1 ? argv[1] : "";
  if (strcmp(mode, "null") == 0) {
    write_null(NULL);
  } else if (strcmp(mode, "abort") == 0) {
    give_up();
  } else if (strcmp(mode, "assert") == 0) {
    check_answer(argc);
  } else if (strcmp(mode, "divide") == 0) {
    printf("%d\n", divide(1, 0));
  } else if (strcmp(mode, "raise") == 0) {
    raise_here();
  }
  fprintf(stderr, "usage: crash_kinds null|abort|assert|divide|raise\n");
  return 64;
}
