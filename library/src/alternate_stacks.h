#ifndef TALVENOR_ALTERNATE_STACKS_H
#define TALVENOR_ALTERNATE_STACKS_H

/*
 * The alternate signal stacks the crash handler runs on: a stack overflow can only be
 * reported from a stack of its own. Each has a guard page below it. A thread's stack goes
 * back to a pool when the thread ends, for the next thread to take; the pool keeps a few
 * and unmaps the rest. Plain C; nothing here runs in a signal handler.
 */

#ifdef __cplusplus
extern "C" {
#endif

/* A stack of the pool, and what the thread it is handed to is to run (thread_stacks.c). */
struct talvenor_alternate_stack {
  char* mapping; /* a guard page, then the stack */
  void* (*start)(void*);
  void* argument;
  struct talvenor_alternate_stack* next; /* among the stacks waiting to be unmapped */
};

/* Gives the calling thread an alternate signal stack, with a guard page below it, unless
 * it has one. `freed` asks for it to be handed back when the thread ends (not for the
 * starting thread, mostly the main one, which ends with the process). 0 or an errno value. */
int talvenor_give_alternate_stack(int freed);

/* A stack from the pool, or a new one; NULL when none can be had. Keeps errno. */
struct talvenor_alternate_stack* talvenor_take_alternate_stack(void);

/* Makes `stack` the alternate signal stack of the calling thread, a thread that has none
 * yet, to be handed back when the thread ends. 0; EEXIST when the thread has one (it keeps
 * it); or an errno value. Unless 0, `stack` is the caller's still, to hand back. Keeps
 * errno. */
int talvenor_use_alternate_stack(struct talvenor_alternate_stack* stack);

/* Hands `stack`, which no thread uses, back to the pool, or unmaps it when the pool is full.
 * Keeps errno. */
void talvenor_hand_back_alternate_stack(struct talvenor_alternate_stack* stack);

#ifdef __cplusplus
}
#endif

#endif /* TALVENOR_ALTERNATE_STACKS_H */
