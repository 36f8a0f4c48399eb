#define _GNU_SOURCE
#include "alternate_stacks.h"

#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdatomic.h>
#include <stddef.h>
#include <sys/auxv.h>
#include <sys/mman.h>

#include "talvenor/crash_handler.h"

/* The alternate signal stacks: room for the handler and a chained handler's work. */
#define ALTERNATE_STACK_MIN (64 * 1024)
/* The auxiliary vector's entry for the least signal frame size, which older headers lack. */
#define TALVENOR_AT_MINSIGSTKSZ 51

/* The key whose destructor frees a thread's alternate stack. 0: not made; 1: being made;
 * 2: made; 3: failed. */
static atomic_int stack_key_state;
static pthread_key_t stack_key;

/* The page size and the signal frame size come from the auxiliary vector: sysconf would
 * give the same, for two more pages of C library code touched at every start. */
static size_t page_size(void) {
  const unsigned long size = getauxval(AT_PAGESZ);
  return size > 0 ? (size_t)size : 4096;
}

static size_t alternate_stack_size(void) {
  /* The least a signal frame takes on this machine, as the kernel tells it; four times that
   * is what sysconf(_SC_SIGSTKSZ) gives. */
  size_t frame = (size_t)getauxval(TALVENOR_AT_MINSIGSTKSZ);
  if (frame < 2048) {
    frame = 2048;
  }
  size_t size = ALTERNATE_STACK_MIN;
  if (frame * 16 > size) {
    size = frame * 16;
  }
  const size_t page = page_size();
  return (size + page - 1) / page * page;
}

/* The stack's mapping: a guard page below the stack itself. */
static void free_alternate_stack(void* mapping) {
  const stack_t disable = {.ss_flags = SS_DISABLE};
  sigaltstack(&disable, NULL);
  munmap(mapping, page_size() + alternate_stack_size());
}

/* pthread_once, without the futex call it makes every time it runs the function. */
static int have_stack_key(void) {
  int state = 0;
  if (atomic_compare_exchange_strong(&stack_key_state, &state, 1)) {
    state = pthread_key_create(&stack_key, free_alternate_stack) == 0 ? 2 : 3;
    atomic_store(&stack_key_state, state);
  }
  while (state == 1) {
    sched_yield();
    state = atomic_load(&stack_key_state);
  }
  return state == 2;
}

/* Gives the calling thread an alternate stack unless it has one. `freed` asks for it to be
 * freed when the thread ends: not for the starting thread, mostly the main one, which ends
 * with the process; a thread key costs the start more C library code. */
int talvenor_give_alternate_stack(int freed) {
  stack_t current;
  if (sigaltstack(NULL, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) {
    return 0;
  }
  const size_t page = page_size();
  const size_t size = alternate_stack_size();
  char* mapping = mmap(NULL, page + size, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (mapping == MAP_FAILED) {
    return errno;
  }
  /* An overflow of the alternate stack faults at once instead of writing over memory. */
  mprotect(mapping, page, PROT_NONE);
  const stack_t stack = {.ss_sp = mapping + page, .ss_size = size, .ss_flags = 0};
  if (sigaltstack(&stack, NULL) != 0) {
    const int error = errno;
    munmap(mapping, page + size);
    return error;
  }
  if (freed && have_stack_key()) {
    pthread_setspecific(stack_key, mapping);
  }
  return 0;
}

int talvenor_crash_handler_thread_init(void) {
  return talvenor_give_alternate_stack(1);
}
