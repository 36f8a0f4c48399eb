// The shared library of the minidump tests' crashing program: a crash two calls into it.

__attribute__((noinline)) static void libraryWrite(volatile int* pointer) {
  *pointer = 7;
}

__attribute__((noinline)) void libraryCrash(int depth) {
  libraryWrite((volatile int*)(long)depth);
}
