// A program whose crash is named later: built with -g, its debug information moved to a
// file of its own and the program stripped. `replace FROM TO` first moves FROM over TO
// (a rebuild deployed over the running program), then crashes the same way.

#include <stdio.h>
#include <string.h>

#ifndef LATE_NAMES_BUILD
#define LATE_NAMES_BUILD 1
#endif

volatile int build = LATE_NAMES_BUILD;

__attribute__((noinline)) void crash_here(volatile int* where) {
  *where = build;  // the crash
}

__attribute__((noinline)) void call_crash(volatile int* where) {
  crash_here(where);
  __asm__ volatile("");
}

int main(int argc, char** argv) {
  if (argc == 4 && strcmp(argv[1], "replace") == 0 && rename(argv[2], argv[3]) != 0) {
    perror("rename");
    return 3;
  }
  call_crash(NULL);
  return 0;
}
