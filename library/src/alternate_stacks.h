#ifndef TALVENOR_ALTERNATE_STACKS_H
#define TALVENOR_ALTERNATE_STACKS_H

/*
 * The alternate signal stacks the crash handler runs on: a stack overflow can only be
 * reported from a stack of its own. Plain C, async-signal-safe where it says so.
 */

#ifdef __cplusplus
extern "C" {
#endif

/* Gives the calling thread an alternate signal stack, with a guard page below it, unless
 * it has one. `freed` asks for it to be freed when the thread ends (not for the starting
 * thread, mostly the main one, which ends with the process). 0 or an errno value. */
int talvenor_give_alternate_stack(int freed);

#ifdef __cplusplus
}
#endif

#endif /* TALVENOR_ALTERNATE_STACKS_H */
