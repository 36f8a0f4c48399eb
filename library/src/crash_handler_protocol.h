#ifndef TALVENOR_CRASH_HANDLER_PROTOCOL_H
#define TALVENOR_CRASH_HANDLER_PROTOCOL_H

/*
 * What the crash handler in a program and its handler process say to each other over
 * their SOCK_SEQPACKET socket pair, and how the handler process is started. Plain C: the
 * library's signal handler writes these, the handler process (C++) reads them.
 *
 * The handler process is started as
 *   talvenor-handler --socket 3 --extension BUNDLE [--report-fd 4]
 * with its end of the socket pair on descriptor 3 and, when the program was given one,
 * the report pipe on descriptor 4. It takes requests until every process sharing the
 * other end has gone.
 */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TALVENOR_CRASH_MAGIC 0x31484354u /* "TCH1" */

/* The descriptors the handler process is given. */
#define TALVENOR_HANDLER_SOCKET_FD 3
#define TALVENOR_HANDLER_REPORT_FD 4

/* Environment variables: the handler executable and the extension bundle when the
 * options name none, and the pipe `talvenor run` reads report paths from, as
 * "DESCRIPTOR:INODE" (the inode tells the pipe from a file that took its number). */
#define TALVENOR_HANDLER_VARIABLE "TALVENOR_HANDLER"
#define TALVENOR_EXTENSION_VARIABLE "TALVENOR_EXTENSION"
#define TALVENOR_REPORT_PIPE_VARIABLE "TALVENOR_REPORT_PIPE"

/* A crashing thread's request, sent with SCM_CREDENTIALS: the process is the sender's
 * pid as the kernel vouches for it, never a field of the message. The addresses are
 * those of the siginfo and the ucontext the kernel gave the signal handler. */
struct talvenor_crash_request {
  uint32_t magic;
  int32_t signal;
  int32_t tid;
  int32_t reserved;
  uint64_t siginfo;
  uint64_t ucontext;
};

/* The handler process's answers: TAKEN as soon as it reads a request, DONE once the
 * capture is over and the thread may die. They name the thread they answer, since every
 * process forked from the program shares its end of the socket. */
enum { TALVENOR_CRASH_TAKEN = 1, TALVENOR_CRASH_DONE = 2 };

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
