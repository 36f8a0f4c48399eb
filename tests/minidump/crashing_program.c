// A program that crashes in a function of its own, three calls below main, for the minidump
// tests: its stack is walked from a minidump and from the report of the same crash.
#include <stdio.h>

__attribute__((noinline)) void writeThrough(volatile int* pointer) {
  *pointer = 42;
}

__attribute__((noinline)) void crashInner(int depth) {
  writeThrough((volatile int*)(long)depth);
  puts("not reached");
}

__attribute__((noinline)) void crashOuter(void) {
  crashInner(0);
  puts("not reached");
}

int main(void) {
  crashOuter();
  return 0;
}
