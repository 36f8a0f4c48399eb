/* What a program finds in itself at the start of main, for the preload library's tests:
 *
 *   library NAME      for each shared library mapped, by file name
 *   alternate-stack N 1 when the main thread has an alternate signal stack
 *   handlers N        how many of the crash signals have a handler installed in the kernel
 *   own-handlers N    how many of them the program's own sigaction calls say it installed
 *   visible N         1 when the crash handler's start can be looked up from the program
 *
 * With the argument "crash" it then writes through a null pointer.
 *
 * It does not link the library: whatever it finds came with a preloaded one. */

#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

/* The C library's sigaction itself, which answers with what the kernel holds, past any
 * library that answers the program's calls. */
extern int __sigaction(int signal, const struct sigaction* action, struct sigaction* old);

static int with_handler(int (*ask)(int, const struct sigaction*, struct sigaction*)) {
  const int signals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGABRT, SIGSYS};
  int handlers = 0;
  for (size_t i = 0; i < sizeof signals / sizeof signals[0]; ++i) {
    struct sigaction action;
    if (ask(signals[i], NULL, &action) == 0 && (action.sa_flags & SA_SIGINFO) != 0) {
      ++handlers;
    }
  }
  return handlers;
}

int main(int argc, char** argv) {
  FILE* maps = fopen("/proc/self/maps", "r");
  if (maps == NULL) {
    return 1;
  }
  char line[4096];
  while (fgets(line, sizeof line, maps) != NULL) {
    const char* path = strchr(line, '/');
    const char* name = path != NULL ? strrchr(path, '/') + 1 : NULL;
    if (name != NULL && strstr(name, ".so") != NULL) {
      printf("library %s", name); /* the line's own newline ends it */
    }
  }
  fclose(maps);

  stack_t stack;
  printf("alternate-stack %d\n",
         sigaltstack(NULL, &stack) == 0 && (stack.ss_flags & SS_DISABLE) == 0);
  printf("handlers %d\n", with_handler(__sigaction));
  printf("own-handlers %d\n", with_handler(sigaction));
  printf("visible %d\n", dlsym(RTLD_DEFAULT, "talvenor_crash_handler_start") != NULL);
  if (argc > 1 && strcmp(argv[1], "crash") == 0) {
    fflush(stdout);
    *(volatile int*)(argv[1] - (uintptr_t)argv[1]) = 1;
  }
  return 0;
}
