#ifndef TALVENOR_CRASH_HANDLER_INTERNAL_H
#define TALVENOR_CRASH_HANDLER_INTERNAL_H

/*
 * What the parts of the crash handler tell each other. Plain C.
 */

#ifdef __cplusplus
extern "C" {
#endif

/* A function the library defines in place of the C library's, for the whole program: the
 * preload library exports it (it exports nothing else), and a program that links the
 * library exports it too (the link options name it), so that libraries loaded later bind
 * to it as well. Each calls the C library's own, found with dlsym(RTLD_NEXT, ...), and
 * changes nothing until the crash handler has started. */
#define TALVENOR_INTERPOSER __attribute__((visibility("default")))

/* Starts the crash handler as talvenor_crash_handler_start(NULL) does, but for the handler
 * process, which starts only at the first crash (or report): the preload library's way. */
int talvenor_crash_handler_start_at_first_crash(void);

/* True once the crash handler has started in this process (async-signal-safe). */
int talvenor_crash_handler_running(void);

/* Called once by the start, after the signal handlers are in: hooks the crash handler to
 * the sanitizer runtimes present in the process, if any (sanitizer_reports.c). */
void talvenor_watch_sanitizers(void);

#ifdef __cplusplus
}
#endif

#endif /* TALVENOR_CRASH_HANDLER_INTERNAL_H */
