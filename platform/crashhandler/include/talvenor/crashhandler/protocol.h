#ifndef TALVENOR_CRASH_HANDLER_PROTOCOL_H
#define TALVENOR_CRASH_HANDLER_PROTOCOL_H

/*
 * What the crash handler in a program and its handler process say to each other, and how
 * the handler process is started. Plain C: the library's signal handler writes these, the
 * handler process (C++) reads them.
 *
 * Every crash goes over a SOCK_SEQPACKET channel of its own, which the crashing process
 * makes at the crash: nobody else reads its answers, so processes of one family crashing
 * at once cannot take each other's. The channel is made one of two ways:
 *
 * - A handler process of the program's own (started by talvenor_crash_handler_start) holds
 *   one end of a socket pair; the program and every process forked from it share the
 *   other. A crashing process makes a socket pair and hands one end over the shared socket
 *   (SCM_RIGHTS, with SCM_CREDENTIALS). It is started as
 *     talvenor-handler --socket 3 --extension BUNDLE [--report-fd 4]
 *   and takes crashes until every process sharing the other end has gone.
 * - The one handler process of a whole `talvenor run` is reached the same way, over a
 *   socket pair whose other end every process of the run inherits (not close-on-exec):
 *   TALVENOR_HANDLER_FD names it as "DESCRIPTOR:INODE:PID", the PID being the handler
 *   process's. Only the run's own processes hold that end, whatever user they run as: a
 *   descendant that gave up root is served, and nobody outside the run can reach the
 *   handler process or fill its queue. A process of the run that closed the descriptor
 *   connects instead to the listening socket TALVENOR_HANDLER_SOCKET names, a file in a
 *   folder only the run's user may enter. It is started as
 *     talvenor-handler --listen 3 --control 4 --socket 5 --extension BUNDLE
 *   and takes crashes until `talvenor run` has ended the control socket and no process is
 *   connected any more; report lines go to the control socket.
 *
 * The handler process knows the crashing process by its credentials as the kernel vouches
 * for them (SCM_CREDENTIALS), never by a field of the message; the crashing process knows
 * the handler process's pid, to name it as its tracer, from the spawn or from the
 * connection's peer credentials (SO_PEERCRED).
 */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TALVENOR_CRASH_MAGIC 0x32484354u /* "TCH2" */

/* The descriptors the handler process is given: a program's own handler process the
 * socket pair end and the report pipe; the run's its listening socket, its control socket
 * and its socket pair end. */
#define TALVENOR_HANDLER_SOCKET_FD 3
#define TALVENOR_HANDLER_REPORT_FD 4
#define TALVENOR_HANDLER_SHARED_FD 5

/* Environment variables: the handler executable and the extension bundle when the
 * options name none; the pipe `talvenor run` reads report lines from, as
 * "DESCRIPTOR:INODE" (the inode tells the pipe from a file that took its number); the
 * run-wide handler process's socket pair end, as "DESCRIPTOR:INODE:PID", and the path of
 * its listening socket. A program whose credentials changed at exec reads none of them. */
#define TALVENOR_HANDLER_VARIABLE "TALVENOR_HANDLER"
#define TALVENOR_EXTENSION_VARIABLE "TALVENOR_EXTENSION"
#define TALVENOR_REPORT_PIPE_VARIABLE "TALVENOR_REPORT_PIPE"
#define TALVENOR_HANDLER_FD_VARIABLE "TALVENOR_HANDLER_FD"
#define TALVENOR_HANDLER_SOCKET_VARIABLE "TALVENOR_HANDLER_SOCKET"

/* Whole seconds, 1 to 60, that shorten the capture bound the handler process's watchdog
 * holds it to (and `talvenor run`'s wait for it once the program has ended). */
#define TALVENOR_CAPTURE_BOUND_VARIABLE "TALVENOR_CAPTURE_BOUND"

/* The longest path of the run's listening socket (sun_path holds 108 bytes, a NUL last). */
#define TALVENOR_SOCKET_PATH_MAX 107

/* A message to the handler process: over the shared socket a CHANNEL, carrying one end of
 * a new socket pair; over a channel a CRASH, naming the crashing thread and the addresses
 * of the siginfo and ucontext the kernel gave its signal handler, or a REPORT, a capture
 * the application asked for: no signal and no siginfo (0), the ucontext one the thread
 * took of itself, and the process goes on once it is told DONE. */
enum { TALVENOR_MESSAGE_CHANNEL = 1, TALVENOR_MESSAGE_CRASH = 2, TALVENOR_MESSAGE_REPORT = 3 };

struct talvenor_crash_request {
  uint32_t magic;
  uint32_t kind;
  int32_t signal;
  int32_t tid;
  uint64_t siginfo;
  uint64_t ucontext;
};

/* The handler process's answers over the channel: TAKEN as soon as it reads a crash, DONE
 * once the capture is over and the thread may die. */
enum { TALVENOR_CRASH_TAKEN = 1, TALVENOR_CRASH_DONE = 2 };

/* Between the two, STARTED as its capture begins: crashes are captured a few at a time, in
 * the order they came, so a crash may wait behind others for its capture to begin. The
 * capture bound counts from STARTED, the wait for it from TAKEN. Its value is below
 * TAKEN's: a crash handler that waits for "an answer of at least TAKEN, then at least
 * DONE" passes over it, and still takes DONE for the end of the capture. */
enum { TALVENOR_CRASH_STARTED = 0 };

struct talvenor_crash_answer {
  uint32_t magic;
  uint32_t kind;
  int32_t pid;
  int32_t tid;
};

#ifdef __cplusplus
}
#endif

#endif /* TALVENOR_CRASH_HANDLER_PROTOCOL_H */
