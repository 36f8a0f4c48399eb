// A program that crashes as its argument says, for the minidump tests: its crashed thread is
// walked from a minidump and from the report of the same crash.
//   program        in a function of its own, three calls below main
//   thread         the same in a second thread, named "worker"
//   library        in a function of the shared library it links
//   overflow       by running out of stack in a recursion
#define _GNU_SOURCE
#include <pthread.h>
#include <stdio.h>
#include <string.h>

void libraryCrash(int depth);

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

__attribute__((noinline)) int recurse(int depth) {
  volatile char frame[512];
  frame[0] = (char)depth;
  return recurse(depth + 1) + frame[0];
}

static void* threadMain(void* argument) {
  (void)argument;
  pthread_setname_np(pthread_self(), "worker");
  crashOuter();
  return NULL;
}

int main(int argc, char** argv) {
  const char* how = argc > 1 ? argv[1] : "program";
  if (strcmp(how, "thread") == 0) {
    pthread_t thread;
    pthread_create(&thread, NULL, threadMain, NULL);
    pthread_join(thread, NULL);
  } else if (strcmp(how, "library") == 0) {
    libraryCrash(0);
  } else if (strcmp(how, "overflow") == 0) {
    return recurse(0);
  } else {
    crashOuter();
  }
  return 0;
}
