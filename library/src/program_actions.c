#define _GNU_SOURCE
#include "program_actions.h"

#include <dlfcn.h>
#include <errno.h>
#include <sched.h>
#include <stdatomic.h>
#include <string.h>

#include "crash_handler_internal.h"

const int talvenor_crash_signals[TALVENOR_CRASH_SIGNAL_COUNT] = {SIGSEGV, SIGBUS,  SIGILL, SIGFPE,
                                                                 SIGTRAP, SIGABRT, SIGSYS};

/* The program's actions, each under a sequence count that is odd while it is written, so
 * that a signal handler reading one never waits for a writer it may have interrupted; one
 * writer at a time. A bit in `known` for each once the start has put it there. */
static struct sigaction program_actions[TALVENOR_CRASH_SIGNAL_COUNT];
static atomic_uint sequences[TALVENOR_CRASH_SIGNAL_COUNT];
static atomic_flag writers[TALVENOR_CRASH_SIGNAL_COUNT];
static atomic_uint known;

int talvenor_crash_signal_index(int signal) {
  for (int i = 0; i < TALVENOR_CRASH_SIGNAL_COUNT; ++i) {
    if (talvenor_crash_signals[i] == signal) {
      return i;
    }
  }
  return -1;
}

/* --- The C library's own calls ----------------------------------------------------- */

/* The C library's sigaction, under the name it exports it by for its own use too: the
 * crash handler's own actions go straight to the kernel, past every library that answers
 * the program's calls (another copy of the crash handler among them: a program that links
 * the library and runs under the preload one has two, and each must reach the kernel). */
extern int __sigaction(int signal, const struct sigaction* action, struct sigaction* old);

typedef int (*sigaction_call)(int, const struct sigaction*, struct sigaction*);

/* The next definition of `name` after this library's, as a function. */
static void (*next_function(const char* name))(void) {
  void* found = dlsym(RTLD_NEXT, name);
  void (*function)(void) = NULL;
  memcpy(&function, &found, sizeof function);
  return function;
}

int talvenor_system_sigaction(int signal, const struct sigaction* action, struct sigaction* old) {
  return __sigaction(signal, action, old);
}

/* The program's calls for other signals go on to whatever comes after this library (the C
 * library, or another library that answers them); found at the first such call, or at the
 * start, so that a signal handler seldom has to look. */
static _Atomic(sigaction_call) next_sigaction;

static int pass_on(int signal, const struct sigaction* action, struct sigaction* old) {
  sigaction_call call = atomic_load_explicit(&next_sigaction, memory_order_acquire);
  if (call == NULL) {
    call = (sigaction_call)next_function("sigaction");
    if (call == NULL || call == sigaction) {
      call = __sigaction;
    }
    atomic_store_explicit(&next_sigaction, call, memory_order_release);
  }
  return call(signal, action, old);
}

/* --- The table ---------------------------------------------------------------------- */

static void begin_writing(int index) {
  /* A writer interrupted by a signal handler that writes the same action gives way after a
   * while rather than wait for ever. */
  for (int spins = 0;
       atomic_flag_test_and_set_explicit(&writers[index], memory_order_acquire) && spins < 10000;
       ++spins) {
    sched_yield();
  }
  atomic_fetch_add_explicit(&sequences[index], 1, memory_order_acq_rel);
}

static void end_writing(int index) {
  atomic_fetch_add_explicit(&sequences[index], 1, memory_order_release);
  atomic_flag_clear_explicit(&writers[index], memory_order_release);
}

int talvenor_program_action_known(int index) {
  return (atomic_load_explicit(&known, memory_order_acquire) & (1u << index)) != 0;
}

struct sigaction talvenor_program_action(int index) {
  struct sigaction copy;
  for (int tries = 0;; ++tries) {
    const unsigned before = atomic_load_explicit(&sequences[index], memory_order_acquire);
    memcpy(&copy, &program_actions[index], sizeof copy);
    atomic_thread_fence(memory_order_acquire);
    const unsigned after = atomic_load_explicit(&sequences[index], memory_order_relaxed);
    /* A writer this thread interrupted never finishes while it reads: the copy it has then
     * is the best there is. */
    if ((before == after && (before & 1u) == 0) || tries >= 1000) {
      return copy;
    }
  }
}

/* The crash handler's signal handler, once installed. */
static void (*crash_handler)(int, siginfo_t*, void*);

/* Puts the crash handler in the kernel for the crash signal at `index`, shaped by the
 * program's action for it: the kernel then blocks, as the signal comes, what the program's
 * handler asks to have blocked, but for the crash signals, which stay let through so that
 * a crash inside the program's handler comes back to the crash handler; and it restarts
 * the calls the signal interrupted as the program asked. So the crash handler calls the
 * program's handler with no system call of its own: a runtime that takes many faults (a
 * virtual machine's null checks) pays nothing for it. */
static void install_kernel_action(int index, const struct sigaction* program) {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_sigaction = crash_handler;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER | (program->sa_flags & SA_RESTART);
  action.sa_mask = program->sa_mask;
  for (int i = 0; i < TALVENOR_CRASH_SIGNAL_COUNT; ++i) {
    sigdelset(&action.sa_mask, talvenor_crash_signals[i]);
  }
  talvenor_system_sigaction(talvenor_crash_signals[index], &action, NULL);
}

void talvenor_set_program_action(int index, const struct sigaction* action) {
  begin_writing(index);
  memcpy(&program_actions[index], action, sizeof *action);
  install_kernel_action(index, action);
  end_writing(index);
}

void talvenor_install_crash_handlers(void (*handler)(int, siginfo_t*, void*)) {
  pass_on(SIGSEGV, NULL, NULL); /* finds the next one now, outside any signal handler */
  crash_handler = handler;
  for (int i = 0; i < TALVENOR_CRASH_SIGNAL_COUNT; ++i) {
    begin_writing(i);
    const int known_now =
        talvenor_system_sigaction(talvenor_crash_signals[i], NULL, &program_actions[i]) == 0;
    if (known_now) {
      install_kernel_action(i, &program_actions[i]);
    }
    end_writing(i);
    if (known_now) {
      atomic_fetch_or_explicit(&known, 1u << i, memory_order_release);
    }
  }
}

void talvenor_release_crash_signals(void) {
  for (int i = 0; i < TALVENOR_CRASH_SIGNAL_COUNT; ++i) {
    begin_writing(i);
    talvenor_system_sigaction(talvenor_crash_signals[i], &program_actions[i], NULL);
    atomic_fetch_and_explicit(&known, ~(1u << i), memory_order_release);
    end_writing(i);
  }
}

/* --- The program's calls ------------------------------------------------------------ */

TALVENOR_INTERPOSER int sigaction(int signal, const struct sigaction* action,
                                  struct sigaction* old) {
  const int index = talvenor_crash_signal_index(signal);
  if (index < 0 || !talvenor_program_action_known(index)) {
    return pass_on(signal, action, old);
  }
  begin_writing(index);
  const struct sigaction previous = program_actions[index];
  if (action != NULL) {
    program_actions[index] = *action;
    install_kernel_action(index, action);
  }
  end_writing(index);
  if (old != NULL) {
    *old = previous;
  }
  return 0;
}

/* signal() as the C library gives it: BSD's, the handler kept and the call restarted. */
static sighandler_t set_handler(int number, sighandler_t handler, int flags) {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = handler;
  action.sa_flags = flags;
  sigemptyset(&action.sa_mask);
  if ((flags & SA_NODEFER) == 0) {
    sigaddset(&action.sa_mask, number);
  }
  struct sigaction old;
  return sigaction(number, &action, &old) == 0 ? old.sa_handler : SIG_ERR;
}

/* Both through sigaction, as the C library makes them: for the crash signals the one here
 * answers, for every other the next one does. */
TALVENOR_INTERPOSER sighandler_t signal(int number, sighandler_t handler) {
  return set_handler(number, handler, SA_RESTART);
}

/* System V's: the handler reset to the default as it is called, the signal not blocked. */
TALVENOR_INTERPOSER sighandler_t sysv_signal(int number, sighandler_t handler) {
  return set_handler(number, handler, (int)(SA_RESETHAND | SA_NODEFER));
}
