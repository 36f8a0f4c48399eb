#define _GNU_SOURCE
#include "alternate_stacks.h"

#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdlib.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <unistd.h>

#include "talvenor/crash_handler.h"

/* The alternate signal stacks: room for the handler and a chained handler's work. */
#define ALTERNATE_STACK_MIN (64 * 1024)
/* The auxiliary vector's entry for the least signal frame size, which older headers lack. */
#define TALVENOR_AT_MINSIGSTKSZ 51
/* The stacks the pool keeps for threads to come: enough for a program that starts a few
 * hundred threads at once to start them again without mapping anything (mapping and
 * unmapping stacks while hundreds of threads run and end costs far more than the system
 * calls, for the lock on the process's mappings they all take), at 17 MiB of address space
 * when full, none of it touched until a signal handler runs on it. A burst of threads
 * ending beyond that unmaps the rest. */
#define KEPT_STACKS 256

/* The key whose destructor hands a thread's alternate stack back. 0: not made; 1: being
 * made; 2: made; 3: failed. */
static atomic_int stack_key_state;
static pthread_key_t stack_key;

/* The pool: each slot holds a stack no thread uses, or NULL. A thread takes a stack by
 * emptying a slot and hands one back by filling an empty one, so no lock is held that a
 * fork could leave taken in the child. */
static _Atomic(struct talvenor_alternate_stack*) kept_stacks[KEPT_STACKS];

/* The stacks beyond the pool's bound, waiting to be unmapped, and the process (its pid) one
 * of whose threads unmaps them now, 0 while none does. One thread at a time unmaps them all:
 * threads ending together would each queue for the lock on the process's mappings that an
 * unmapping takes, for far longer than the unmapping itself. The child of a fork takes over
 * from its parent's thread, which it does not have. */
static _Atomic(struct talvenor_alternate_stack*) surplus_stacks;
static atomic_int unmapping_process;

/* The page size and the signal frame size come from the auxiliary vector: sysconf would
 * give the same, for two more pages of C library code touched at every start. */
static size_t page_size(void) {
  const unsigned long size = getauxval(AT_PAGESZ);
  return size > 0 ? (size_t)size : 4096;
}

static size_t alternate_stack_size(void) {
  /* Worked out once: every thread's start and end asks for it. */
  static atomic_size_t known;
  size_t size = atomic_load_explicit(&known, memory_order_relaxed);
  if (size != 0) {
    return size;
  }
  /* The least a signal frame takes on this machine, as the kernel tells it; four times that
   * is what sysconf(_SC_SIGSTKSZ) gives. */
  size_t frame = (size_t)getauxval(TALVENOR_AT_MINSIGSTKSZ);
  if (frame < 2048) {
    frame = 2048;
  }
  size = ALTERNATE_STACK_MIN;
  if (frame * 16 > size) {
    size = frame * 16;
  }
  const size_t page = page_size();
  size = (size + page - 1) / page * page;
  atomic_store_explicit(&known, size, memory_order_relaxed);
  return size;
}

/* A new stack's mapping: a guard page, then the stack; NULL when there is no room. An
 * overflow of the alternate stack faults at once instead of writing over memory. */
static char* map_stack(void) {
  const size_t page = page_size();
  char* mapping = mmap(NULL, page + alternate_stack_size(), PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (mapping == MAP_FAILED) {
    return NULL;
  }
  mprotect(mapping, page, PROT_NONE);
  return mapping;
}

static stack_t stack_of(char* mapping) {
  const stack_t stack = {.ss_sp = mapping + page_size(), .ss_size = alternate_stack_size()};
  return stack;
}

struct talvenor_alternate_stack* talvenor_take_alternate_stack(void) {
  for (size_t i = 0; i < KEPT_STACKS; ++i) {
    if (atomic_load_explicit(&kept_stacks[i], memory_order_relaxed) != NULL) {
      struct talvenor_alternate_stack* stack =
          atomic_exchange_explicit(&kept_stacks[i], NULL, memory_order_acquire);
      if (stack != NULL) {
        return stack;
      }
    }
  }
  const int saved = errno;
  struct talvenor_alternate_stack* stack = malloc(sizeof *stack);
  char* mapping = stack != NULL ? map_stack() : NULL;
  if (mapping == NULL) {
    free(stack);
    stack = NULL;
  } else {
    *stack = (struct talvenor_alternate_stack){.mapping = mapping};
  }
  errno = saved;
  return stack;
}

/* Unmaps the stacks waiting for it, unless another thread of this process is at it; that
 * one unmaps these too before it stops. */
static void unmap_surplus(void) {
  const int self = getpid();
  for (;;) {
    int owner = 0;
    if (!atomic_compare_exchange_strong(&unmapping_process, &owner, self) &&
        (owner == self || !atomic_compare_exchange_strong(&unmapping_process, &owner, self))) {
      return;
    }
    struct talvenor_alternate_stack* stack =
        atomic_exchange_explicit(&surplus_stacks, NULL, memory_order_acquire);
    while (stack != NULL) {
      struct talvenor_alternate_stack* const next = stack->next;
      munmap(stack->mapping, page_size() + alternate_stack_size());
      free(stack);
      stack = next;
    }
    atomic_store(&unmapping_process, 0);
    if (atomic_load(&surplus_stacks) == NULL) {
      return;
    }
  }
}

void talvenor_hand_back_alternate_stack(struct talvenor_alternate_stack* stack) {
  for (size_t i = 0; i < KEPT_STACKS; ++i) {
    struct talvenor_alternate_stack* empty = NULL;
    if (atomic_load_explicit(&kept_stacks[i], memory_order_relaxed) == NULL &&
        atomic_compare_exchange_strong_explicit(&kept_stacks[i], &empty, stack,
                                                memory_order_release, memory_order_relaxed)) {
      return;
    }
  }
  /* In one total order with the unmapping thread's stop and its last look at the list, so
   * that either that thread sees this stack or this one takes over. */
  struct talvenor_alternate_stack* head = atomic_load(&surplus_stacks);
  do {
    stack->next = head;
  } while (!atomic_compare_exchange_weak(&surplus_stacks, &head, stack));
  const int saved = errno;
  unmap_surplus();
  errno = saved;
}

/* The key's destructor, as the thread ends. The C library runs it on the thread's own
 * stack, also for a thread that a signal handler ended (pthread_exit unwinds off the
 * alternate stack first), so the stack is free once it is switched off. */
static void hand_back_at_thread_end(void* value) {
  struct talvenor_alternate_stack* stack = value;
  const int saved = errno;
  const stack_t ours = stack_of(stack->mapping);
  const stack_t disable = {.ss_flags = SS_DISABLE};
  stack_t old;
  if (sigaltstack(&disable, &old) == 0) {
    /* One the thread set itself after ours stays its own to its end. */
    if ((old.ss_flags & SS_DISABLE) == 0 && old.ss_sp != ours.ss_sp) {
      sigaltstack(&old, NULL);
    }
    talvenor_hand_back_alternate_stack(stack);
  } else if (sigaltstack(NULL, &old) == 0 && old.ss_sp != ours.ss_sp) {
    /* The kernel refuses only while the thread runs on an alternate stack: on its own,
     * ours is free. On ours, it stays mapped, never to be handed to another thread. */
    talvenor_hand_back_alternate_stack(stack);
  }
  errno = saved;
}

/* pthread_once, without the futex call it makes every time it runs the function. */
static int have_stack_key(void) {
  int state = 0;
  if (atomic_compare_exchange_strong(&stack_key_state, &state, 1)) {
    state = pthread_key_create(&stack_key, hand_back_at_thread_end) == 0 ? 2 : 3;
    atomic_store(&stack_key_state, state);
  }
  while (state == 1) {
    sched_yield();
    state = atomic_load(&stack_key_state);
  }
  return state == 2;
}

int talvenor_use_alternate_stack(struct talvenor_alternate_stack* stack) {
  const int saved = errno;
  int result = 0;
  const stack_t ours = stack_of(stack->mapping);
  stack_t old;
  if (!have_stack_key()) {
    result = EAGAIN;
  } else if (sigaltstack(&ours, &old) != 0) {
    result = errno;
  } else if ((old.ss_flags & SS_DISABLE) == 0) {
    /* It had one, which it keeps: one set up by the thread's own code, or by another copy
     * of the crash handler (a program linking the library under the preload library). */
    sigaltstack(&old, NULL);
    result = EEXIST;
  } else if (pthread_setspecific(stack_key, stack) != 0) {
    const stack_t disable = {.ss_flags = SS_DISABLE};
    sigaltstack(&disable, NULL);
    result = ENOMEM;
  }
  errno = saved;
  return result;
}

/* Gives the calling thread an alternate stack unless it has one. `freed` asks for it to be
 * handed back when the thread ends: not for the starting thread, mostly the main one, which
 * ends with the process; a thread key costs the start more C library code. */
int talvenor_give_alternate_stack(int freed) {
  stack_t current;
  if (sigaltstack(NULL, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) {
    return 0;
  }
  if (!freed) {
    char* mapping = map_stack();
    if (mapping == NULL) {
      return errno;
    }
    const stack_t stack = stack_of(mapping);
    if (sigaltstack(&stack, NULL) != 0) {
      const int error = errno;
      munmap(mapping, page_size() + alternate_stack_size());
      return error;
    }
    return 0;
  }
  if (!have_stack_key()) {
    return EAGAIN;
  }
  /* A thread that switched off the stack it was given gets the same one again. */
  struct talvenor_alternate_stack* stack = pthread_getspecific(stack_key);
  if (stack != NULL) {
    const stack_t again = stack_of(stack->mapping);
    return sigaltstack(&again, NULL) == 0 ? 0 : errno;
  }
  stack = talvenor_take_alternate_stack();
  if (stack == NULL) {
    return ENOMEM;
  }
  const int error = talvenor_use_alternate_stack(stack);
  if (error != 0) {
    talvenor_hand_back_alternate_stack(stack);
  }
  return error == EEXIST ? 0 : error;
}

int talvenor_crash_handler_thread_init(void) {
  return talvenor_give_alternate_stack(1);
}
