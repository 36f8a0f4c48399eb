#ifndef TALVENOR_CRASH_HANDLER_H
#define TALVENOR_CRASH_HANDLER_H

/*
 * The crash handler: protects the calling process at no cost while it runs. Starting it
 * starts a handler process beside this one, connected by a socket, and installs signal
 * handlers for SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGABRT and SIGSYS, run on an
 * alternate signal stack. Nothing else runs meanwhile: no thread in this process, no
 * tracing, no polling; the handler process sleeps until it is called.
 *
 * When a thread crashes, its signal handler hands the crash to the handler process and
 * waits: the handler process stops every thread, reads them from outside and writes the
 * report through the extension, as `talvenor run` does. The process then ends with its
 * own signal, exit status and core file as without the handler. The signal handler does
 * only async-signal-safe work (no allocation, no lock, no stdio).
 *
 * - The wait is bounded: a handler process that has gone costs nothing (the program dies
 *   at once), one that does not take the crash within 5 seconds is given up on, and a
 *   capture is given at most 60 seconds.
 * - The program's own handlers for those signals, installed before the start or after it,
 *   are called first, from the crash handler's, which stays first in the kernel: the
 *   program's sigaction, signal and sysv_signal calls for them are answered by the crash
 *   handler as the kernel would answer them. A handler that recovers costs only its call;
 *   one that gives up (re-raises, restores the default and returns to the fault, crashes,
 *   aborts) leaves the crash it was called for reported, and the process ends as it would
 *   have.
 * - While a crash is captured no other thread can exec or exit: the process dies of its
 *   crash whatever they do.
 * - Only one crash is reported per process: a second thread crashing meanwhile waits
 *   for the first one's capture, and a crash inside the signal handler itself ends the
 *   process with its signal.
 * - A forked child shares the handler process: its crash is reported as the child's. Each
 *   crash is handed over on a channel the crashing process makes for it then, so forks
 *   cost nothing and two processes crashing at once cannot take each other's answers.
 * - Across exec, the new program is protected only if it starts the crash handler itself
 *   (`talvenor run` does that for every dynamically linked program through the preload
 *   library, whose settings the environment carries across exec).
 * - Under `talvenor run`, which names its one handler process in the environment
 *   (TALVENOR_HANDLER_FD, TALVENOR_HANDLER_SOCKET), no handler process is started: the
 *   run's serves the crash, with the run's extension bundle, whatever the options say.
 *   Should that one have gone by the crash, the process dies of its signal at once,
 *   unreported.
 * - A process that is not dumpable (it changed its user id) stays so, also while it
 *   crashes: only a handler process running as root may capture it.
 * - In a program whose credentials changed at exec (setuid, setgid, file capabilities),
 *   neither the environment nor the options are used: the installed handler and extension
 *   are, only when root alone may have put them there (else the start returns EPERM), and
 *   the handler process runs wholly as the program's effective user, with no environment.
 *
 * Example:
 *   int main(void) {
 *     int error = talvenor_crash_handler_start(NULL);
 *     if (error != 0) {
 *       fprintf(stderr, "unprotected: %s\n", strerror(error));
 *     }
 *     ...
 *   }
 *   static void* worker(void* argument) {  (a thread started before the start)
 *     talvenor_crash_handler_thread_init();
 *     ...
 *   }
 */

#ifdef __cplusplus
extern "C" {
#endif

struct talvenor_crash_handler_options {
  /* The extension bundle that writes the reports; NULL for the default: $TALVENOR_EXTENSION,
   * else the installed OrvelleCrashReporter.appex. Not used by a setuid program. */
  const char* extension_bundle;
  /* The handler executable; NULL for the default: $TALVENOR_HANDLER, else the installed
   * talvenor-handler. Not used by a setuid program. */
  const char* handler_executable;
};

/* Starts the handler process and installs the signal handlers; NULL options mean the
 * defaults. The calling thread gets an alternate signal stack, kept as long as the process
 * lives, and so does every thread started with pthread_create from then on, before its
 * start routine runs (see talvenor_crash_handler_thread_init). Returns 0, also when the
 * crash handler was started before in this process (the first start's options hold), or an
 * errno value when nothing was installed: then the process runs as without it.
 * Call it early, from one thread, before other threads crash. */
int talvenor_crash_handler_start(const struct talvenor_crash_handler_options* options);

/* Gives the calling thread an alternate signal stack of its own (handed back when the
 * thread ends), so that a stack overflow in it is reported; a thread that has one already
 * keeps it. Returns 0 or an errno value.
 *
 * A thread started with pthread_create after the start has one without it: its start
 * routine runs with a stack the crash handler gives it, its attributes, result and errno
 * as without the crash handler, and one it sets itself stays its own. The stacks (64 KiB,
 * more where the processor's signal frame needs it, above a guard page; nothing of them
 * touched until a signal handler runs there) go back to a pool as their threads end, which
 * keeps up to 256 for the threads to come, so that starting a thread costs no more than two
 * sigaltstack calls. Call it first thing in a thread started otherwise: before the start, or
 * by the C library itself (the threads that run SIGEV_THREAD notifications). Threads made
 * with clone directly are out of reach.
 *
 * In a thread without one, every crash is reported but a stack overflow: the kernel cannot
 * run a signal handler on the exhausted stack, and the process dies of SIGSEGV at once,
 * unreported (its exit status and core file are as without the crash handler). */
int talvenor_crash_handler_thread_init(void);

/* Reports a fatal condition of the application's own (a failed internal check, a watchdog)
 * without ending the process: every thread is captured as for a crash, `reason` is the
 * report's headline, and the call returns once the report is written (or the capture
 * bound has passed); the process then goes on. Returns 0, or an errno value when nothing
 * was reported: EINVAL for a NULL or empty reason, ENOTCONN when the crash handler has
 * not started or no handler process can be reached, EBUSY while a crash or another report
 * of this process is being captured. Not for a signal handler: it may start the handler
 * process. */
int talvenor_crash_handler_report(const char* reason);

/* As talvenor_crash_handler_report, with a longer text kept in the report beside the
 * headline (a checker's whole message, a log's last lines); NULL for none. */
int talvenor_crash_handler_report_details(const char* reason, const char* details);

#ifdef __cplusplus
}

namespace talvenor {

// The C++ face of the crash handler; the comments above hold for it too.
//
// Example:
//   talvenor::CrashHandler::start();
//   std::thread worker([] { ... });  // its alternate stack comes with it
struct CrashHandler {
  struct Options {
    const char* extensionBundle = nullptr;    // default: $TALVENOR_EXTENSION, else installed
    const char* handlerExecutable = nullptr;  // default: $TALVENOR_HANDLER, else installed
  };

  // 0, or an errno value when the process runs unprotected.
  static int start() { return talvenor_crash_handler_start(nullptr); }
  static int start(const Options& options) {
    const talvenor_crash_handler_options c = {options.extensionBundle, options.handlerExecutable};
    return talvenor_crash_handler_start(&c);
  }

  // Gives the calling thread an alternate signal stack, for a thread started before the
  // start; 0 or an errno value.
  static int initThread() { return talvenor_crash_handler_thread_init(); }

  // Reports a fatal condition without ending the process; 0 or an errno value.
  static int report(const char* reason, const char* details = nullptr) {
    return talvenor_crash_handler_report_details(reason, details);
  }
};

}  // namespace talvenor
#endif

#endif /* TALVENOR_CRASH_HANDLER_H */
