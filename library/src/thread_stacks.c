/* Every thread the program starts with pthread_create, once the crash handler has started,
 * gets an alternate signal stack before its start routine runs, so that its stack overflow
 * is reported too; the stack goes back to the pool when the thread ends. The program's
 * attributes, its start routine's result and errno are as without the crash handler, and a
 * stack that cannot be had costs the thread only its protection. Threads made otherwise
 * (clone, the C library's own helper threads) are not seen here. */

#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdatomic.h>
#include <string.h>

#include "alternate_stacks.h"
#include "crash_handler_internal.h"

typedef int (*create_call)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

/* The static C library's pthread_create under its own name: the way to it in a static
 * program, where the dynamic linker cannot say what comes after this library. Present only
 * when that part of the C library is linked in. */
extern int __pthread_create(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*)
    __attribute__((weak));

/* Found at the first call, and kept. */
static _Atomic(create_call) next_create;

/* The next pthread_create after this one: the C library's, or that of another library that
 * stands in for it. Where the C library keeps an older version of it for old programs, plain
 * dlsym can give that one: the current one is then asked for by its version. */
static create_call find_next_create(void) {
  void* found = dlsym(RTLD_NEXT, "pthread_create");
  void* const oldest = dlvsym(RTLD_NEXT, "pthread_create", "GLIBC_2.2.5");
  if (found == NULL || found == oldest) {
    void* const current = dlvsym(RTLD_NEXT, "pthread_create", "GLIBC_2.34");
    if (current != NULL) {
      found = current;
    }
  }
  if (found == NULL) {
    found = oldest;
  }
  create_call call = NULL;
  memcpy(&call, &found, sizeof call);
  return call != NULL ? call : __pthread_create;
}

/* The new thread's first function: its stack in, then the program's start routine, whose
 * result is the thread's. */
static void* start_on_alternate_stack(void* argument) {
  struct talvenor_alternate_stack* stack = argument;
  void* (*const start)(void*) = stack->start;
  void* const start_argument = stack->argument;
  if (talvenor_use_alternate_stack(stack) != 0) {
    talvenor_hand_back_alternate_stack(stack);
  }
  return start(start_argument);
}

TALVENOR_INTERPOSER int pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                                       void* (*start)(void*), void* argument) {
  create_call create = atomic_load_explicit(&next_create, memory_order_acquire);
  if (create == NULL) {
    const int saved = errno;
    create = find_next_create();
    errno = saved;
    if (create == NULL) {
      return EAGAIN;
    }
    atomic_store_explicit(&next_create, create, memory_order_release);
  }
  if (!talvenor_crash_handler_running()) {
    return create(thread, attributes, start, argument);
  }
  struct talvenor_alternate_stack* stack = talvenor_take_alternate_stack();
  if (stack == NULL) {
    return create(thread, attributes, start, argument);
  }
  stack->start = start;
  stack->argument = argument;
  const int error = create(thread, attributes, start_on_alternate_stack, stack);
  if (error != 0) {
    talvenor_hand_back_alternate_stack(stack);
  }
  return error;
}
