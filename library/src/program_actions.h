#ifndef TALVENOR_PROGRAM_ACTIONS_H
#define TALVENOR_PROGRAM_ACTIONS_H

/*
 * The program's own actions for the crash signals. Once the crash handler is in, the kernel
 * keeps its handler for them, first, whatever the program installs later: the program's
 * sigaction and signal calls for those signals are answered here, as the kernel would answer
 * them, and the crash handler calls the program's handler itself (see on_crash). Every other
 * signal, and every call before the start, goes to the C library unchanged.
 */

#include <signal.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { TALVENOR_CRASH_SIGNAL_COUNT = 7 };

/* SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGABRT, SIGSYS. */
extern const int talvenor_crash_signals[TALVENOR_CRASH_SIGNAL_COUNT];

/* The position of `signal` among the crash signals, or -1. */
int talvenor_crash_signal_index(int signal);

/* Installs `handler` for every crash signal in the kernel, keeping what each replaced as
 * the program's action; from then on the program's calls for those signals are answered
 * from what is kept. The kernel runs `handler` on the alternate stack, with the mask the
 * program's own action asks for but with every crash signal let through (`handler` must
 * keep a crash in its own code from coming back to it). */
void talvenor_install_crash_handlers(void (*handler)(int, siginfo_t*, void*));

/* Whether the program's action for the crash signal at `index` is known yet (the start
 * installs the handler a moment before it learns what it replaced). */
int talvenor_program_action_known(int index);

/* The program's action for the crash signal at `index` (async-signal-safe). */
struct sigaction talvenor_program_action(int index);

/* Replaces it, as the kernel would for the program: with SIG_DFL when a handler installed
 * with SA_RESETHAND is called (async-signal-safe). */
void talvenor_set_program_action(int index, const struct sigaction* action);

/* Gives the kernel the program's own action for every crash signal back, and the program's
 * calls for them from then on: the process ends as it would without the crash handler (a
 * sanitizer runtime that has had its death reported and aborts then). */
void talvenor_release_crash_signals(void);

/* The C library's own sigaction, past every library that interposes it (this one too). */
int talvenor_system_sigaction(int signal, const struct sigaction* action, struct sigaction* old);

#ifdef __cplusplus
}
#endif

#endif /* TALVENOR_PROGRAM_ACTIONS_H */
