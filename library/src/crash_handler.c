#define _GNU_SOURCE
#include "talvenor/crash_handler.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include "alternate_stacks.h"
#include "crash_handler_internal.h"
#include "program_actions.h"
#include "talvenor/crashhandler/protocol.h"
#include "trusted_install.h"

#if !defined(TALVENOR_DEFAULT_LIBEXEC)
#error "TALVENOR_DEFAULT_LIBEXEC must name the folder the handler process is installed in"
#endif

extern char** environ;

/* How long a crashing thread waits: for the handler process to take the crash (it reads
 * every crash within milliseconds, or is still starting), for the captures of other
 * processes' crashes taken before it, then for its own capture. A handler process that has
 * gone ends every wait at once. */
#define TAKE_BOUND_MS 5000
#define QUEUE_BOUND_MS 60000
#define CAPTURE_BOUND_MS 60000
/* How long a thread that crashes while another one's crash is being captured waits for the
 * process to die of that one before it ends the process itself. */
#define OTHER_CRASH_BOUND_MS (TAKE_BOUND_MS + QUEUE_BOUND_MS + CAPTURE_BOUND_MS + 2000)

/* The handler process's socket pair end that this process and its forks share with it
 * (one of this program's own, or the run's, which every process of a run inherits), and
 * the handler process's pid. */
static int handler_socket = -1;
static dev_t socket_device;
static ino_t socket_inode;
static pid_t handler_pid;
/* The run's listening socket, for a process of the run that closed the socket pair end;
 * its length is 0 when there is none. */
static struct sockaddr_un run_address;
static socklen_t run_address_length;

/* What starting a handler process of this program's own at the crash takes, when none can
 * be reached then (the preload library's way, which starts none before; or the program
 * closed the socket of the one it had): prepared by the start, read at the crash. */
static struct {
  int ready;
  int secure;
  char executable[PATH_MAX];
  char extension[PATH_MAX];
} later;

/* 0: not started; 1: starting; 2: running. */
static atomic_int start_state;
/* The thread capturing the process's crash, (pid << 32) | tid; 0 while none. The pid
 * tells a value left by a vfork child, which shares this memory, from this process's. */
static _Atomic uint64_t capture_owner;

/* --- The signal handler: async-signal-safe from here to the start ------------------- */

static pid_t current_pid(void) {
  return (pid_t)syscall(SYS_getpid);
}
static pid_t current_tid(void) {
  return (pid_t)syscall(SYS_gettid);
}

static int64_t now_ms(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (int64_t)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

static void sleep_ms(long ms) {
  const struct timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&pause, NULL);
}

/* True while the descriptor is still the socket the start made: a program may have closed
 * it, and another file may have taken its number since. */
static int socket_is_ours(void) {
  struct stat status;
  return handler_socket >= 0 && fstat(handler_socket, &status) == 0 && S_ISSOCK(status.st_mode) &&
         status.st_dev == socket_device && status.st_ino == socket_inode;
}

/* Waits until `fd` can take a message or the deadline has passed; 0 then. */
static int await_room(int fd, int64_t deadline) {
  for (;;) {
    const int64_t left = deadline - now_ms();
    if (left <= 0) {
      return 0;
    }
    struct pollfd room = {fd, POLLOUT, 0};
    const int polled = poll(&room, 1, (int)left);
    if (polled > 0) {
      return (room.revents & POLLOUT) != 0;
    }
    if (polled < 0 && errno != EINTR) {
      return 0;
    }
  }
}

/* Sends a message with this process's credentials and, when `passed` is a descriptor,
 * that descriptor, waiting for room in the handler process's queue until the deadline. */
static int send_message(int fd, const struct talvenor_crash_request* request, int passed,
                        int64_t deadline) {
  struct iovec part = {(void*)request, sizeof *request};
  union {
    char bytes[CMSG_SPACE(sizeof(int)) + CMSG_SPACE(sizeof(struct ucred))];
    struct cmsghdr align;
  } control;
  memset(&control, 0, sizeof control);
  struct msghdr message = {.msg_iov = &part, .msg_iovlen = 1};
  message.msg_control = control.bytes;
  message.msg_controllen = sizeof control.bytes;
  struct cmsghdr* header = CMSG_FIRSTHDR(&message);
  size_t rights = 0; /* the room the descriptor takes, first */
  if (passed >= 0) {
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(header), &passed, sizeof passed);
    rights = CMSG_SPACE(sizeof(int));
    header = CMSG_NXTHDR(&message, header);
  } else {
    message.msg_controllen = CMSG_SPACE(sizeof(struct ucred));
  }
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_CREDENTIALS;
  header->cmsg_len = CMSG_LEN(sizeof(struct ucred));
  const struct ucred credentials = {current_pid(), getuid(), getgid()};
  memcpy(CMSG_DATA(header), &credentials, sizeof credentials);
  for (;;) {
    if (sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT) == (ssize_t)sizeof *request) {
      return 1;
    }
    if (errno == EINTR) {
      continue;
    }
    if ((errno == EAGAIN || errno == EWOULDBLOCK) && await_room(fd, deadline)) {
      continue;
    }
    if (errno == EPERM && message.msg_controllen > rights) {
      /* Credentials this process may not claim (a changed user id): the handler process
       * takes the channel's own, which name this process all the same. */
      message.msg_controllen = rights;
      if (rights == 0) {
        message.msg_control = NULL;
      }
      continue;
    }
    return 0;
  }
}

/* The next answer to this thread before the deadline: its kind, or -1 on timeout, on the
 * end of the channel or on any failure. */
static int next_answer(int channel, pid_t tid, int64_t deadline) {
  for (;;) {
    const int64_t left = deadline - now_ms();
    if (left <= 0) {
      return -1;
    }
    struct pollfd ready = {channel, POLLIN, 0};
    const int polled = poll(&ready, 1, (int)left);
    if (polled < 0 && errno != EINTR) {
      return -1;
    }
    if (polled <= 0) {
      continue;
    }
    if ((ready.revents & POLLIN) == 0) {
      return -1; /* hung up or broken: the handler process has gone */
    }
    struct talvenor_crash_answer answer;
    const ssize_t got = recv(channel, &answer, sizeof answer, MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
      continue;
    }
    if (got <= 0) {
      return -1;
    }
    if (got == (ssize_t)sizeof answer && answer.magic == TALVENOR_CRASH_MAGIC &&
        answer.tid == tid && answer.kind <= TALVENOR_CRASH_DONE) {
      return (int)answer.kind;
    }
  }
}

/* Waits for the capture: TAKEN by the take deadline, then STARTED once the captures ahead
 * of it are over (within the queue bound), then DONE within the capture bound of STARTED.
 * 1 once DONE. */
static int await_capture(int channel, pid_t tid, int64_t take_deadline) {
  int64_t deadline = take_deadline;
  int taken = 0;
  for (;;) {
    const int kind = next_answer(channel, tid, deadline);
    if (kind == TALVENOR_CRASH_DONE && taken) {
      return 1;
    }
    if (kind == TALVENOR_CRASH_TAKEN && !taken) {
      taken = 1;
      deadline = now_ms() + QUEUE_BOUND_MS;
    } else if (kind == TALVENOR_CRASH_STARTED && taken) {
      deadline = now_ms() + CAPTURE_BOUND_MS;
    } else if (kind < 0) {
      return 0;
    }
  }
}

/* Connects to the run's listening socket, waiting while its queue is full, until the
 * deadline. -1 when it cannot, or when the handler process there is not this user's (or
 * the administrator's). */
static int connect_run_handler(pid_t* server, int64_t deadline) {
  const int channel = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (channel < 0) {
    return -1;
  }
  for (;;) {
    const int64_t left = deadline - now_ms();
    if (left <= 0) {
      close(channel);
      return -1;
    }
    /* A blocking connect waits for room in the queue for at most this long. */
    const struct timeval bound = {(time_t)(left / 1000), (suseconds_t)(left % 1000) * 1000};
    setsockopt(channel, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    if (connect(channel, (const struct sockaddr*)&run_address, run_address_length) == 0) {
      break;
    }
    if (errno != EINTR && errno != EAGAIN) {
      close(channel);
      return -1;
    }
  }
  struct ucred peer;
  socklen_t size = sizeof peer;
  if (getsockopt(channel, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || size != sizeof peer ||
      peer.pid <= 0 || (peer.uid != getuid() && peer.uid != geteuid() && peer.uid != 0)) {
    close(channel);
    return -1;
  }
  *server = peer.pid;
  return channel;
}

static int start_at_crash(void);

/* A channel to the handler process of this crash alone, so that no other process of the
 * family can take its answers; -1 when there is none. `server` gets the handler process's
 * pid. The handler process is handed one end of a new socket pair over the socket this
 * process shares with it; a process of a run that closed that socket connects to the
 * run's listening one instead. */
static int open_channel(pid_t* server, int64_t deadline) {
  if (!socket_is_ours() && run_address_length > 0) {
    const int channel = connect_run_handler(server, deadline);
    if (channel >= 0) {
      return channel;
    }
  }
  if (!socket_is_ours() && start_at_crash() != 0) {
    return -1;
  }
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
    return -1;
  }
  /* Set on the end handed over, so that the request comes with this process's credentials
   * even when the handler process reads it only later. */
  const int on = 1;
  setsockopt(ends[1], SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
  const struct talvenor_crash_request handover = {.magic = TALVENOR_CRASH_MAGIC,
                                                  .kind = TALVENOR_MESSAGE_CHANNEL};
  const int sent = send_message(handler_socket, &handover, ends[1], deadline);
  close(ends[1]);
  if (!sent) {
    close(ends[0]);
    return -1;
  }
  *server = handler_pid;
  return ends[0];
}

static void guard_the_end(void);

/* Hands the crash to the handler process and waits until it is captured. `kind` is
 * TALVENOR_MESSAGE_CRASH for a crash, after which the process dies, or
 * TALVENOR_MESSAGE_REPORT for a report the application asked for, after which it goes on.
 * `guarded` puts up the guard against other threads' exec and exit first (a crash that the
 * process dies of next). 0 once captured, else an errno value. */
static int capture(uint32_t kind, int guarded, int signal, siginfo_t* info, void* context,
                   pid_t tid) {
  const int64_t take_deadline = now_ms() + TAKE_BOUND_MS;
  /* The guard goes up first, the window it closes being the time from the fault to it; but
   * after the channel when a handler process may have to be started for it, which must not
   * inherit the guard. */
  const int guard_first = guarded && socket_is_ours();
  if (guard_first) {
    guard_the_end();
  }
  pid_t server = 0;
  const int channel = open_channel(&server, take_deadline);
  if (guarded && !guard_first) {
    guard_the_end();
  }
  if (channel < 0) {
    return ENOTCONN;
  }
  /* Where the Yama module is on, only a declared tracer may attach. A process that is not
   * dumpable (it changed its user id) stays so: making it dumpable, even for the capture,
   * would open its memory and descriptors to every process of its user. Only a handler
   * process that may trace it anyway (root's) captures it; any other says why it cannot. */
  prctl(PR_SET_PTRACER, (unsigned long)server, 0, 0, 0);
  const struct talvenor_crash_request request = {
      .magic = TALVENOR_CRASH_MAGIC,
      .kind = kind,
      .signal = signal,
      .tid = tid,
      .siginfo = (uint64_t)(uintptr_t)info,
      .ucontext = (uint64_t)(uintptr_t)context,
  };
  int error = ETIMEDOUT;
  if (send_message(channel, &request, -1, take_deadline) &&
      await_capture(channel, tid, take_deadline)) {
    error = 0;
  }
  close(channel);
  prctl(PR_SET_PTRACER, 0, 0, 0, 0);
  return error;
}

/* True when returning from the handler runs the faulting instruction again: a fault the
 * kernel raised for an instruction. A breakpoint (int3 has run by then), a seccomp filter's
 * SIGSYS (the call was skipped) and a sent signal would not come again. */
static int faults_again(int signal, const siginfo_t* info) {
  if (info == NULL || info->si_code <= 0) {
    return 0;
  }
  switch (signal) {
    case SIGSEGV:
    case SIGILL:
    case SIGFPE:
      return 1;
    case SIGBUS:
      return info->si_code != BUS_MCEERR_AO; /* a memory error found apart from any access */
    default:
      return 0;
  }
}

/* Lets the process end with its own signal, as without the crash handler: the default
 * action restored, then either the faulting instruction runs again once the handler
 * returns, or the signal is sent again, with its own siginfo, to the same thread (blocked
 * in the handler, it lands as the handler returns). */
static void die_of(int signal, siginfo_t* info, pid_t pid, pid_t tid) {
  struct sigaction default_action;
  memset(&default_action, 0, sizeof default_action);
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  talvenor_system_sigaction(signal, &default_action, NULL);
  if (faults_again(signal, info)) {
    return;
  }
  if (info == NULL || syscall(SYS_rt_tgsigqueueinfo, pid, tid, signal, info) != 0) {
    syscall(SYS_tgkill, pid, tid, signal);
  }
}

/* What a thread's signal handler is doing, for a crash that comes while it calls the
 * program's handler for an earlier one: that handler did not recover. */
enum { NESTING_MAX = 4 };
struct handling {
  int signal;
  siginfo_t* info;
  void* context;
  const char* frame; /* the signal handler's frame, on the alternate stack */
};
struct thread_handling {
  int busy; /* in the crash handler's own code, where a crash must not come back */
  int depth;
  struct handling calls[NESTING_MAX];
};
static __thread struct thread_handling thread_handling __attribute__((tls_model("initial-exec")));

/* The data of the seccomp filter's SIGSYS, which tells it from any other, and the si_code
 * of a SIGSYS a seccomp filter raised (SYS_SECCOMP, which not every header names). */
#define GUARD_DATA 0x7a1u
#define SIGSYS_FROM_SECCOMP 1

/* Keeps the other threads from replacing or ending the process while its crash is being
 * captured: without the crash handler the fault would have ended it at once, and an exec or
 * exit in another thread meanwhile would wipe the crash out (no report, no core, the wrong
 * exit status). A seccomp filter for every thread turns execve, execveat and exit_group into
 * a SIGSYS that the signal handler makes wait for the process's end. A process that may not
 * have the filter (a sandbox's own) goes on without it. */
static void guard_the_end(void) {
  static const struct sock_filter instructions[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 0, 5),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_execve, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_execveat, 1, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_exit_group, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP | GUARD_DATA),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  const struct sock_fprog program = {sizeof instructions / sizeof instructions[0],
                                     (struct sock_filter*)instructions};
  /* Without the right to filter for others, a process may filter itself only once it can
   * gain no privileges by exec, which a dying process does not miss. */
  prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
  syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &program);
}

static int is_guard_signal(int signal, const siginfo_t* info) {
  return signal == SIGSYS && info != NULL && info->si_code == SIGSYS_FROM_SECCOMP &&
         (unsigned)info->si_errno == GUARD_DATA;
}

/* Calls the program's handler as the kernel would have. The kernel has blocked what its
 * action asks to have blocked already, but for the crash signals, which it lets through so
 * that a crash inside the program's handler comes back here rather than ending the process
 * unreported (program_actions.c shapes the crash handler's action so). */
static void call_program_handler(const struct sigaction* action, int index, int signal,
                                 siginfo_t* info, void* context) {
  if ((action->sa_flags & (int)SA_RESETHAND) != 0) {
    struct sigaction default_action;
    memset(&default_action, 0, sizeof default_action);
    default_action.sa_handler = SIG_DFL;
    talvenor_set_program_action(index, &default_action);
  }
  if ((action->sa_flags & SA_SIGINFO) != 0) {
    action->sa_sigaction(signal, info, context);
  } else {
    action->sa_handler(signal);
  }
}

/* Whether the signal interrupted code running on the thread's alternate stack (the kernel
 * saves that stack in the context, but not whether the code was on it). */
static int interrupted_on_alternate_stack(const void* context) {
  const ucontext_t* interrupted = context;
  if (interrupted == NULL || (interrupted->uc_stack.ss_flags & SS_DISABLE) != 0) {
    return 0;
  }
  const uintptr_t bottom = (uintptr_t)interrupted->uc_stack.ss_sp;
  const uintptr_t sp = (uintptr_t)interrupted->uc_mcontext.gregs[REG_RSP];
  return sp >= bottom && sp - bottom <= interrupted->uc_stack.ss_size;
}

static int is_handler(const struct sigaction* action) {
  return (action->sa_flags & SA_SIGINFO) != 0
             ? action->sa_sigaction != NULL
             : action->sa_handler != SIG_DFL && action->sa_handler != SIG_IGN;
}

/* The calling thread's value of capture_owner, (pid << 32) | tid. */
static uint64_t this_thread_as_owner(void) {
  return ((uint64_t)(uint32_t)current_pid() << 32) | (uint32_t)current_tid();
}

/* Takes the capture for the thread `me` unless another thread of this process holds it. A
 * value another process left (a vfork child's, or the parent's before a fork) is no capture
 * of this one's. 1 when taken. */
static int take_capture(uint64_t me, uint64_t owner) {
  return (owner == 0 || (owner >> 32) != (me >> 32)) &&
         atomic_compare_exchange_strong(&capture_owner, &owner, me);
}

/* Captures the crash, once per process: the first thread to crash does, any other waits
 * for the process to die of that one, and ends it with its own signal should it not. A
 * report the application asked for, meanwhile, is waited for, then this crash captured. */
static void capture_once(int guarded, int signal, siginfo_t* info, void* context) {
  const uint64_t me = this_thread_as_owner();
  const int64_t deadline = now_ms() + OTHER_CRASH_BOUND_MS;
  for (;;) {
    const uint64_t owner = atomic_load(&capture_owner);
    if (owner == me) {
      return; /* back here after its own capture: it dies now */
    }
    if (take_capture(me, owner)) {
      capture(TALVENOR_MESSAGE_CRASH, guarded, signal, info, context, (pid_t)(uint32_t)me);
      return;
    }
    if (now_ms() >= deadline) {
      return;
    }
    sleep_ms(10);
  }
}

/* Blocks the crash signals for the rest of the crash handler's work on a crash: the kernel
 * restores the thread's own mask as the signal handler returns. */
static void block_crash_signals(void) {
  sigset_t mask;
  sigemptyset(&mask);
  for (int i = 0; i < TALVENOR_CRASH_SIGNAL_COUNT; ++i) {
    sigaddset(&mask, talvenor_crash_signals[i]);
  }
  sigprocmask(SIG_BLOCK, &mask, NULL);
}

static void on_crash(int signal, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  const int index = talvenor_crash_signal_index(signal);
  if (index < 0) {
    errno = saved_errno;
    return;
  }
  struct thread_handling* self = &thread_handling;
  if (self->busy) {
    /* A crash in the crash handler's own code, which runs with the crash signals let
     * through until it captures: the process dies of it, as without the crash handler. */
    die_of(signal, info, current_pid(), current_tid());
    errno = saved_errno;
    return;
  }
  if (is_guard_signal(signal, info)) {
    /* Another thread's exec or exit while the crash is captured: the process dies of the
     * crash meanwhile. */
    block_crash_signals();
    const int64_t deadline = now_ms() + OTHER_CRASH_BOUND_MS;
    while (now_ms() < deadline) {
      sleep_ms(10);
    }
    errno = saved_errno;
    return;
  }
  self->busy = 1;
  /* The start installs this handler before it learns what it replaced: a thread that
   * crashes in between waits for that, briefly. */
  for (int waited = 0; !talvenor_program_action_known(index) && waited < 100; ++waited) {
    sleep_ms(1);
  }
  const char* frame = __builtin_frame_address(0);
  /* The program's handler runs on the alternate stack, where this one called it: a signal
   * that interrupted code elsewhere, or above the call, is no crash inside it, and the
   * records are of calls left long ago (by a siglongjmp out of the program's handler). */
  const int inside = interrupted_on_alternate_stack(context);
  while (self->depth > 0 && (!inside || self->calls[self->depth - 1].frame <= frame)) {
    --self->depth;
  }
  const struct sigaction action = talvenor_program_action(index);
  if (is_handler(&action) && self->depth < NESTING_MAX) {
    /* The program's handler goes first: a runtime's own faults (a JIT's guard page, a null
     * check) are its to recover from, and cost nothing more than its call. */
    self->calls[self->depth++] = (struct handling){signal, info, context, frame};
    self->busy = 0;
    call_program_handler(&action, index, signal, info, context);
    self->busy = 1;
    --self->depth;
    /* It returned. Unless it gave up by restoring the default for a fault that comes again
     * as soon as this returns, the program goes on as it would have. */
    const struct sigaction now = talvenor_program_action(index);
    if (is_handler(&now) || !faults_again(signal, info) || now.sa_handler == SIG_IGN) {
      self->busy = 0;
      errno = saved_errno;
      return;
    }
  } else if ((action.sa_flags & SA_SIGINFO) == 0 && action.sa_handler == SIG_IGN &&
             (info == NULL || info->si_code <= 0)) {
    self->busy = 0;
    errno = saved_errno; /* ignored, as it was; the kernel ignores no fault */
    return;
  }
  /* The crash: the one a handler of the program's was called for, when it did not recover
   * from it (it crashed, re-raised or aborted inside), else this one. The process dies of
   * this signal, as it would have. */
  block_crash_signals();
  const struct handling* first = self->depth > 0 ? &self->calls[0] : NULL;
  if (first != NULL) {
    capture_once(1, first->signal, first->info, first->context);
  } else {
    capture_once(1, signal, info, context);
  }
  self->busy = 0;
  die_of(signal, info, current_pid(), current_tid());
  errno = saved_errno;
}

/* A program's handler that ends the process itself rather than return (a virtual
 * machine's, once it has written its own error file, when it is told to leave no core)
 * gives up on the crash it was called for: that crash is reported first, then the process
 * exits as it asked. Only a call from inside such a handler, which runs below the crash
 * handler's frame on the alternate stack, is one; every other call exits at once. */
TALVENOR_INTERPOSER void _exit(int status) {
  struct thread_handling* self = &thread_handling;
  stack_t stack;
  const char* frame = __builtin_frame_address(0);
  if (self->depth > 0 && !self->busy && sigaltstack(NULL, &stack) == 0 &&
      (stack.ss_flags & SS_ONSTACK) != 0 && frame < self->calls[0].frame) {
    const struct handling* first = &self->calls[0];
    self->busy = 1;
    block_crash_signals();
    /* No guard: this thread's own exit must go through. */
    capture_once(0, first->signal, first->info, first->context);
  }
  for (;;) {
    syscall(SYS_exit_group, status);
  }
}

TALVENOR_INTERPOSER void _Exit(int status) {
  _exit(status);
}

/* --- Start ------------------------------------------------------------------------- */

/* The folder the handler process and the extension bundle are installed in. The build writes
 * the one it was configured with; installing writes the one the files were installed in over
 * it (the marker leads the install step to it, and the rest of the room is its), so that a
 * tree installed under another prefix than the configured one finds its own files.
 * Volatile, so that nothing of it is taken at build time. */
#define INSTALLED_MARKER "talvenor:installed-libexec:"
enum { INSTALLED_ROOM = 4096 };
static volatile const char installed_folder[INSTALLED_ROOM] =
    INSTALLED_MARKER TALVENOR_DEFAULT_LIBEXEC;

/* `name` in the installed folder, into `path` (PATH_MAX bytes). */
static const char* installed_file(const char* name, char* path) {
  size_t length = 0;
  for (size_t i = sizeof INSTALLED_MARKER - 1;
       i < INSTALLED_ROOM && installed_folder[i] != '\0' && length + 1 < PATH_MAX; ++i) {
    path[length++] = installed_folder[i];
  }
  path[length] = '\0';
  if (length + 1 + strlen(name) + 1 > PATH_MAX) {
    path[0] = '\0'; /* names nothing */
    return path;
  }
  path[length] = '/';
  memcpy(path + length + 1, name, strlen(name) + 1);
  return path;
}

#define INSTALLED_HANDLER "talvenor-handler"
#define INSTALLED_EXTENSION "OrvelleCrashReporter.appex"

/* getenv, read here so that a process the preload library starts in calls into the C
 * library as little as it can: each function first called costs it a symbol lookup, and
 * often a page of code never touched before. */
static const char* environment_value(const char* name) {
  for (char** entry = environ; entry != NULL && *entry != NULL; ++entry) {
    const char* text = *entry;
    size_t i = 0;
    while (name[i] != '\0' && text[i] == name[i]) {
      ++i;
    }
    if (name[i] == '\0' && text[i] == '=') {
      return text + i + 1;
    }
  }
  return NULL;
}

static const char* chosen(const char* option, const char* variable, const char* fallback) {
  if (option != NULL && option[0] != '\0') {
    return option;
  }
  const char* value = environment_value(variable);
  return value != NULL && value[0] != '\0' ? value : fallback;
}

/* Reads a decimal number of `text` up to `end` (a character, or '\0' for the end of the
 * text); the text after it, or NULL when there is no such number. */
static const char* read_number(const char* text, char end, unsigned long long* value) {
  unsigned long long number = 0;
  const char* next = text;
  for (; *next >= '0' && *next <= '9'; ++next) {
    if (number > (ULLONG_MAX - 9) / 10) {
      return NULL;
    }
    number = number * 10 + (unsigned long long)(*next - '0');
  }
  if (next == text || *next != end) {
    return NULL;
  }
  *value = number;
  return end == '\0' ? next : next + 1;
}

/* Reads "DESCRIPTOR:INODE" of `text` up to `end`, as read_number does. */
static const char* read_named_descriptor(const char* text, char end, unsigned long long* fd,
                                         unsigned long long* inode) {
  if (text == NULL || (text = read_number(text, ':', fd)) == NULL) {
    return NULL;
  }
  return read_number(text, end, inode);
}

/* Whether descriptor `fd` is still a file of `inode` and of `type` (S_IFIFO, S_IFSOCK);
 * `status` gets what it is. */
static int is_named_file(unsigned long long fd, unsigned long long inode, unsigned type,
                         struct stat* status) {
  return fd <= 65535 && fstat((int)fd, status) == 0 && (status->st_mode & S_IFMT) == type &&
         (unsigned long long)status->st_ino == inode;
}

/* The report pipe `talvenor run` named, when it is still the pipe it named; else -1. */
static int report_pipe(void) {
  unsigned long long fd = 0;
  unsigned long long inode = 0;
  struct stat status;
  const char* named = environment_value(TALVENOR_REPORT_PIPE_VARIABLE);
  return read_named_descriptor(named, '\0', &fd, &inode) != NULL &&
                 is_named_file(fd, inode, S_IFIFO, &status)
             ? (int)fd
             : -1;
}

/* How many entries the program's environment has. */
static size_t environment_count(void) {
  size_t count = 0;
  while (environ != NULL && environ[count] != NULL) {
    ++count;
  }
  return count;
}

/* The program's environment but for LD_PRELOAD, into `kept` (room for `count` entries and
 * the NULL after them): the handler process loads no preloaded library (the crash handler's
 * own would start a handler for the handler). Compared by hand, as in a signal handler. */
static char** keep_for_handler(char** kept, size_t count) {
  static const char preload[] = "LD_PRELOAD=";
  size_t used = 0;
  for (size_t i = 0; i < count && environ[i] != NULL; ++i) {
    size_t same = 0;
    while (same < sizeof preload - 1 && environ[i][same] == preload[same]) {
      ++same;
    }
    if (same < sizeof preload - 1) {
      kept[used++] = environ[i];
    }
  }
  kept[used] = NULL;
  return kept;
}

/* The handler process's environment, allocated; NULL when there is no memory. */
static char** handler_environment(void) {
  const size_t count = environment_count();
  char** kept = malloc((count + 1) * sizeof *kept);
  return kept != NULL ? keep_for_handler(kept, count) : NULL;
}

/* In the child that starts the handler process for a program whose credentials changed:
 * the handler process is wholly the program's effective user and group, so that the user
 * who ran the program can neither signal it nor trace it, and root's drops the groups it
 * was given; it starts in "/", where no folder of that user's lies. 0 or an errno value. */
static int take_effective_credentials(void) {
  const uid_t user = geteuid();
  const gid_t group = getegid();
  if ((user == 0 && setgroups(0, NULL) != 0) || setresgid(group, group, group) != 0 ||
      setresuid(user, user, user) != 0 || chdir("/") != 0) {
    return errno;
  }
  return 0;
}

/* The handler process's command line, into `argv`: its socket pair end on descriptor 3, the
 * report pipe on 4 when there is one, and, for a program whose credentials changed, only
 * the report's path for the program's standard error. */
enum { HANDLER_ARGUMENTS = 8 };
static void handler_arguments(char* argv[HANDLER_ARGUMENTS], const char* executable,
                              const char* extension, int report, int secure) {
  static char socket_text[] = "3";
  static char report_text[] = "4";
  static char socket_option[] = "--socket";
  static char extension_option[] = "--extension";
  static char report_option[] = "--report-fd";
  static char private_option[] = "--private";
  for (int i = 0; i < HANDLER_ARGUMENTS; ++i) {
    argv[i] = NULL;
  }
  argv[0] = (char*)executable;
  argv[1] = socket_option;
  argv[2] = socket_text;
  argv[3] = extension_option;
  argv[4] = (char*)extension;
  if (report) {
    argv[5] = report_option;
    argv[6] = report_text;
  } else if (secure) {
    argv[5] = private_option;
  }
}

/* Starts the handler process as the grandchild of this one, through a child that exits at
 * once: it is then nobody's child here, so the program's own waits for its children
 * neither see it nor wait for it. `secure` for a program whose credentials changed: the
 * handler process then gets no environment and takes the program's effective credentials.
 * Returns its pid, or -errno. */
static pid_t spawn_handler(const char* executable, const char* extension, int socket_end,
                           int report, int secure) {
  char* argv[HANDLER_ARGUMENTS];
  handler_arguments(argv, executable, extension, report >= 0, secure);
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  if (posix_spawn_file_actions_init(&actions) != 0) {
    return -ENOMEM;
  }
  if (posix_spawnattr_init(&attributes) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return -ENOMEM;
  }
  /* Moved above the numbers they go to first, so that neither lands on the other. */
  const int socket_copy = fcntl(socket_end, F_DUPFD_CLOEXEC, 10);
  const int report_copy = report >= 0 ? fcntl(report, F_DUPFD_CLOEXEC, 10) : -1;
  int error = socket_copy < 0 || (report >= 0 && report_copy < 0) ? errno : 0;
  if (error == 0) {
    /* It reads nothing and writes only to standard error; a terminal's signals for the
     * program's process group do not reach it. */
    error = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    error = error ? error : posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    error =
        error ? error
              : posix_spawn_file_actions_adddup2(&actions, socket_copy, TALVENOR_HANDLER_SOCKET_FD);
    if (error == 0 && report_copy >= 0) {
      error = posix_spawn_file_actions_adddup2(&actions, report_copy, TALVENOR_HANDLER_REPORT_FD);
    }
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    error = error ? error : posix_spawnattr_setsigmask(&attributes, &none);
    error = error ? error : posix_spawnattr_setsigdefault(&attributes, &all);
    error = error ? error : posix_spawnattr_setpgroup(&attributes, 0);
    error = error ? error
                  : posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK |
                                                              POSIX_SPAWN_SETSIGDEF |
                                                              POSIX_SPAWN_SETPGROUP);
  }
  int result[2] = {0, 0}; /* the spawn's error, the handler's pid */
  int channel[2] = {-1, -1};
  char* no_environment[] = {NULL};
  char** environment = error == 0 && !secure ? handler_environment() : NULL;
  if (error == 0 && !secure && environment == NULL) {
    error = ENOMEM;
  }
  if (error == 0 && pipe2(channel, O_CLOEXEC) != 0) {
    error = errno;
  }
  if (error == 0) {
    const pid_t child = fork();
    if (child == 0) {
      pid_t spawned = 0;
      result[0] = secure ? take_effective_credentials() : 0;
      if (result[0] == 0) {
        result[0] = posix_spawn(&spawned, executable, &actions, &attributes, argv,
                                secure ? no_environment : environment);
      }
      result[1] = (int)spawned;
      (void)!write(channel[1], result, sizeof result);
      _exit(0);
    }
    if (child < 0) {
      error = errno;
    } else {
      close(channel[1]);
      channel[1] = -1;
      ssize_t got;
      do {
        got = read(channel[0], result, sizeof result);
      } while (got < 0 && errno == EINTR);
      while (waitpid(child, NULL, 0) < 0 && errno == EINTR) {
      }
      error = got == (ssize_t)sizeof result ? result[0] : EIO;
      if (error == 0 && result[1] <= 0) {
        error = EIO;
      }
    }
  }
  for (int i = 0; i < 2; ++i) {
    if (channel[i] >= 0) {
      close(channel[i]);
    }
  }
  if (socket_copy >= 0) {
    close(socket_copy);
  }
  if (report_copy >= 0) {
    close(report_copy);
  }
  free(environment);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return error != 0 ? -error : (pid_t)result[1];
}

/* --- A handler process started at the crash ----------------------------------------- */

/* What the child that becomes the handler process does, in this process's memory until its
 * exec: only system calls, on a stack of its own. */
struct child_plan {
  const char* executable;
  char** argv;
  char** environment;
  int socket_copy;
  int report_copy;
  int secure;
};

/* The kernel's sigaction, as rt_sigaction takes it. */
struct kernel_action {
  unsigned long handler; /* SIG_DFL is 0 */
  unsigned long flags;
  void* restorer;
  uint64_t mask;
};

static int become_handler(void* argument) {
  const struct child_plan* plan = argument;
  /* No handler of the program's may run here, in its memory: every signal to its default
   * (the parent blocked them all before the clone), then let through. */
  const struct kernel_action default_action = {0, 0, NULL, 0};
  for (int signal = 1; signal <= 64; ++signal) {
    if (signal != SIGKILL && signal != SIGSTOP) {
      syscall(SYS_rt_sigaction, signal, &default_action, NULL, sizeof(uint64_t));
    }
  }
  const uint64_t none = 0;
  syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, NULL, sizeof none);
  /* It reads nothing and writes only to standard error; a terminal's signals for the
   * program's process group do not reach it; it holds no descriptor of the program's. */
  syscall(SYS_setpgid, 0, 0);
  const long in = syscall(SYS_openat, AT_FDCWD, "/dev/null", O_RDONLY);
  const long out = syscall(SYS_openat, AT_FDCWD, "/dev/null", O_WRONLY);
  if (in < 0 || out < 0 || syscall(SYS_dup2, in, STDIN_FILENO) < 0 ||
      syscall(SYS_dup2, out, STDOUT_FILENO) < 0 ||
      syscall(SYS_dup2, plan->socket_copy, TALVENOR_HANDLER_SOCKET_FD) < 0 ||
      (plan->report_copy >= 0 &&
       syscall(SYS_dup2, plan->report_copy, TALVENOR_HANDLER_REPORT_FD) < 0)) {
    syscall(SYS_exit, 127);
  }
  syscall(SYS_close_range,
          plan->report_copy >= 0 ? TALVENOR_HANDLER_REPORT_FD + 1 : TALVENOR_HANDLER_SOCKET_FD + 1,
          ~0u, 0);
  if (plan->secure) {
    /* As take_effective_credentials, by the system calls themselves: the C library's would
     * change every thread of the program's. */
    const long user = syscall(SYS_geteuid);
    const long group = syscall(SYS_getegid);
    if ((user == 0 && syscall(SYS_setgroups, 0, NULL) != 0) ||
        syscall(SYS_setresgid, group, group, group) != 0 ||
        syscall(SYS_setresuid, user, user, user) != 0 || syscall(SYS_chdir, "/") != 0) {
      syscall(SYS_exit, 127);
    }
  }
  syscall(SYS_execve, plan->executable, plan->argv, plan->environment);
  syscall(SYS_exit, 127);
  return 127;
}

/* The program's environment but for LD_PRELOAD, in memory mapped for it (no allocation in
 * a signal handler); NULL when there is none to map. `size` gets the mapping's size. */
static char** environment_at_crash(size_t* size) {
  const size_t count = environment_count();
  *size = (count + 1) * sizeof(char*);
  char** kept = mmap(NULL, *size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return kept != MAP_FAILED ? keep_for_handler(kept, count) : NULL;
}

/* Starts a handler process of this program's own from the signal handler: a child that
 * shares this process's memory until it has run the handler executable (vfork's way, with
 * no C library code in between), over a new socket pair. It is this process's child, which
 * a dying process does not mind. 0 or an errno value. */
static int start_at_crash(void) {
  if (!later.ready) {
    return ENOENT;
  }
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
    return errno;
  }
  /* Above the numbers the child puts them at, and above the standard ones. */
  int copies[2] = {fcntl(ends[0], F_DUPFD_CLOEXEC, 10), fcntl(ends[1], F_DUPFD_CLOEXEC, 10)};
  close(ends[0]);
  close(ends[1]);
  const int report = later.secure ? -1 : report_pipe();
  const int report_copy = report >= 0 ? fcntl(report, F_DUPFD_CLOEXEC, 10) : -1;
  struct stat status;
  size_t environment_size = 0;
  char* no_environment[] = {NULL};
  char** environment = later.secure ? no_environment : environment_at_crash(&environment_size);
  int error = copies[0] < 0 || copies[1] < 0 || environment == NULL ? EMFILE : 0;
  if (error == 0 && fstat(copies[0], &status) != 0) {
    error = errno;
  }
  pid_t child = -1;
  if (error == 0) {
    char* argv[HANDLER_ARGUMENTS];
    handler_arguments(argv, later.executable, later.extension, report_copy >= 0, later.secure);
    const struct child_plan plan = {later.executable, argv,        environment,
                                    copies[1],        report_copy, later.secure};
    static char child_stack[16384] __attribute__((aligned(16)));
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    sigprocmask(SIG_SETMASK, &all, &before);
    child = clone(become_handler, child_stack + sizeof child_stack,
                  CLONE_VM | CLONE_VFORK | SIGCHLD, (void*)&plan);
    error = child < 0 ? errno : 0;
    sigprocmask(SIG_SETMASK, &before, NULL);
  }
  if (environment != NULL && environment != no_environment) {
    munmap(environment, environment_size);
  }
  if (report_copy >= 0) {
    close(report_copy);
  }
  if (copies[1] >= 0) {
    close(copies[1]);
  }
  if (error != 0) {
    if (copies[0] >= 0) {
      close(copies[0]);
    }
    return error;
  }
  handler_socket = copies[0];
  socket_device = status.st_dev;
  socket_inode = status.st_ino;
  handler_pid = child;
  return 0;
}

/* Prepares a handler process of `executable` with `extension` to be started at a crash when
 * none can be reached then. 0, or ENAMETOOLONG. */
static int prepare_later(const char* executable, const char* extension, int secure) {
  const size_t executable_length = strlen(executable);
  const size_t extension_length = strlen(extension);
  if (executable_length >= sizeof later.executable || extension_length >= sizeof later.extension) {
    return ENAMETOOLONG;
  }
  memcpy(later.executable, executable, executable_length + 1);
  memcpy(later.extension, extension, extension_length + 1);
  later.secure = secure;
  later.ready = 1;
  return 0;
}

/* Installs the signal handlers, once the handler process is known. A crash in the signal
 * handler's own code ends the process with its signal, with no second turn in it. */
static void install_handlers(void) {
  talvenor_install_crash_handlers(on_crash);
}

/* Under `talvenor run`, its one handler process serves every process of the run: nothing
 * is started, and a crash reaches it over the socket pair end every process of the run
 * inherits, or, once this process has closed that, at the run's listening socket. Returns
 * 0 when this process can reach it one way or the other, ENOENT when it cannot (no run, or
 * a process of the run that lost the descriptor and may not enter the socket's folder,
 * such as one that gave up root), or an errno value. */
static int join_run(void) {
  const char* shared = environment_value(TALVENOR_HANDLER_FD_VARIABLE);
  const char* path = environment_value(TALVENOR_HANDLER_SOCKET_VARIABLE);
  if (shared == NULL && path == NULL) {
    return ENOENT;
  }
  int reachable = 0;
  /* "DESCRIPTOR:INODE:PID". */
  unsigned long long fd = 0;
  unsigned long long inode = 0;
  unsigned long long pid = 0;
  const char* pid_text = read_named_descriptor(shared, ':', &fd, &inode);
  struct stat status;
  if (pid_text != NULL && read_number(pid_text, '\0', &pid) != NULL && pid > 0 &&
      pid <= INT32_MAX && is_named_file(fd, inode, S_IFSOCK, &status)) {
    handler_socket = (int)fd;
    socket_device = status.st_dev;
    socket_inode = status.st_ino;
    handler_pid = (pid_t)pid;
    reachable = 1;
  }
  /* Counted and copied by hand, as the environment is read: no C library call. */
  size_t length = 0;
  while (path != NULL && length <= TALVENOR_SOCKET_PATH_MAX && path[length] != '\0') {
    ++length;
  }
  if (path != NULL && path[0] == '/' && length <= TALVENOR_SOCKET_PATH_MAX &&
      length < sizeof run_address.sun_path) {
    memset(&run_address, 0, sizeof run_address);
    run_address.sun_family = AF_UNIX;
    for (size_t i = 0; i < length; ++i) {
      run_address.sun_path[i] = path[i];
    }
    run_address_length = (socklen_t)(offsetof(struct sockaddr_un, sun_path) + length + 1);
    reachable = reachable || faccessat(AT_FDCWD, path, W_OK, AT_EACCESS) == 0;
  }
  if (!reachable) {
    handler_socket = -1;
    run_address_length = 0;
    return ENOENT;
  }
  const int error = talvenor_give_alternate_stack(0);
  if (error != 0) {
    handler_socket = -1;
    run_address_length = 0;
    return error;
  }
  install_handlers();
  return 0;
}

/* Starts a handler process of this program's own over a new socket pair, with the report
 * pipe `report` (or -1); `secure` as spawn_handler takes it. 0 or an errno value. */
static int spawn_own_handler(const char* executable, const char* extension, int report,
                             int secure) {
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
    return errno;
  }
  /* A program started with a standard descriptor closed would find the socket there, and
   * write its messages into it. */
  for (int i = 0; i < 2; ++i) {
    if (ends[i] <= STDERR_FILENO) {
      const int moved = fcntl(ends[i], F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
      if (moved >= 0) {
        close(ends[i]);
        ends[i] = moved;
      }
    }
  }
  struct stat status;
  if (fstat(ends[0], &status) != 0) {
    const int error = errno;
    close(ends[0]);
    close(ends[1]);
    return error;
  }
  const pid_t spawned = spawn_handler(executable, extension, ends[1], report, secure);
  close(ends[1]);
  if (spawned < 0) {
    close(ends[0]);
    return -spawned;
  }
  handler_socket = ends[0];
  socket_device = status.st_dev;
  socket_inode = status.st_ino;
  handler_pid = spawned;
  return 0;
}

/* When the start starts the handler process: at once (a program that links the library),
 * or at the first crash (the preload library, which a session or a machine may load into
 * every program it runs: a handler process for each would cost them all). */
enum start_mode { START_NOW, START_AT_CRASH };

/* Starts the crash handler with a handler process of this program's own. 0 or an errno
 * value. */
static int start_own(const char* executable, const char* extension, int secure,
                     enum start_mode mode) {
  int error = prepare_later(executable, extension, secure);
  error = error ? error : talvenor_give_alternate_stack(0);
  if (error == 0 && mode == START_NOW) {
    error = spawn_own_handler(executable, extension, secure ? -1 : report_pipe(), secure);
  }
  if (error == 0) {
    install_handlers();
  }
  return error;
}

/* Whether the bundle `extension` has its information dictionary, which says where reports
 * go, in either of the places a bundle keeps it, and only root can have put it there. 0 or
 * an errno value. */
static int trusted_information(const char* extension) {
  static const char* const places[] = {"/Contents/Info.plist", "/Info.plist"};
  int error = ENOENT;
  for (size_t i = 0; error == ENOENT && i < sizeof places / sizeof places[0]; ++i) {
    char information[PATH_MAX];
    char resolved[PATH_MAX];
    const int length = snprintf(information, sizeof information, "%s%s", extension, places[i]);
    error = length < 0 || (size_t)length >= sizeof information
                ? ENAMETOOLONG
                : talvenor_trusted_install(information, S_IFREG, resolved);
  }
  return error;
}

/* A program whose credentials changed at exec (setuid, setgid, file capabilities) is run
 * by a user who controls its environment and the files named there, and must gain no
 * rights through it: as the C library does for LD_ variables, nothing is taken from the
 * environment or the options (no handler, extension, run, report pipe). The installed
 * handler and extension are used, and only when root alone can have put them there. */
static int start_secure(enum start_mode mode) {
  char handler[PATH_MAX];
  char extension[PATH_MAX];
  char installed[PATH_MAX];
  int error =
      talvenor_trusted_install(installed_file(INSTALLED_HANDLER, installed), S_IFREG, handler);
  if (error == 0) {
    error = talvenor_trusted_install(installed_file(INSTALLED_EXTENSION, installed), S_IFDIR,
                                     extension);
  }
  if (error == 0) {
    error = trusted_information(extension);
  }
  if (error != 0) {
    return error;
  }
  return start_own(handler, extension, 1, mode);
}

static int start(const struct talvenor_crash_handler_options* options, enum start_mode mode) {
  if (getauxval(AT_SECURE) != 0) {
    return start_secure(mode);
  }
  char installed_handler[PATH_MAX];
  char installed_extension[PATH_MAX];
  const char* executable =
      chosen(options ? options->handler_executable : NULL, TALVENOR_HANDLER_VARIABLE,
             installed_file(INSTALLED_HANDLER, installed_handler));
  const char* extension =
      chosen(options ? options->extension_bundle : NULL, TALVENOR_EXTENSION_VARIABLE,
             installed_file(INSTALLED_EXTENSION, installed_extension));
  const int usable = access(executable, X_OK) == 0 && access(extension, R_OK) == 0;
  const int error = usable ? 0 : errno;
  const int joined = join_run();
  if (joined != ENOENT) {
    /* Should the run's handler process be gone by the crash (a daemon that outlived the
     * run), one of this program's own is started then. */
    if (joined == 0 && usable) {
      prepare_later(executable, extension, 0);
    }
    return joined;
  }
  return usable ? start_own(executable, extension, 0, mode) : error;
}

static int begin(const struct talvenor_crash_handler_options* options, enum start_mode mode) {
  int expected = 0;
  if (!atomic_compare_exchange_strong(&start_state, &expected, 1)) {
    return 0;
  }
  const int error = start(options, mode);
  atomic_store(&start_state, error == 0 ? 2 : 0);
  if (error == 0) {
    talvenor_watch_sanitizers();
  }
  return error;
}

int talvenor_crash_handler_start(const struct talvenor_crash_handler_options* options) {
  return begin(options, START_NOW);
}

int talvenor_crash_handler_start_at_first_crash(void) {
  return begin(NULL, START_AT_CRASH);
}

int talvenor_crash_handler_running(void) {
  return atomic_load(&start_state) == 2;
}

/* The crash annotation a report the application asks for carries: its reason as the
 * message (the report's headline) and its details as the second one, read from this
 * image's "__crash_info" section. Version 0, which no reader takes, while none is made. */
struct crash_info {
  uint64_t version;
  const char* message;
  const char* signature;
  const char* backtrace;
  const char* message2;
  uint64_t thread;
  uint64_t dialog_mode;
  uint64_t abort_cause;
};
__attribute__((used, section("__crash_info"))) static volatile struct crash_info report_info;

/* The report the application asked for, from `context`: the thread as its caller left it. */
static int report_from(ucontext_t* context, const char* reason, const char* details) {
  if (reason == NULL || reason[0] == '\0') {
    return EINVAL;
  }
  if (!talvenor_crash_handler_running()) {
    return ENOTCONN;
  }
  const uint64_t me = this_thread_as_owner();
  if (!take_capture(me, atomic_load(&capture_owner))) {
    return EBUSY;
  }
  const pid_t tid = (pid_t)(uint32_t)me;
  int error = 0;
  /* Outside a signal handler the handler process is started as at the start, not as this
   * process's child: the application goes on, and its waits for its children must not
   * see it. */
  if (!socket_is_ours() && run_address_length == 0 && later.ready) {
    error = spawn_own_handler(later.executable, later.extension, later.secure ? -1 : report_pipe(),
                              later.secure);
  }
  if (error == 0) {
    report_info.message = reason;
    report_info.message2 = details;
    report_info.version = 5;
    error = capture(TALVENOR_MESSAGE_REPORT, 0, 0, NULL, context, tid);
    report_info.version = 0;
    report_info.message = NULL;
    report_info.message2 = NULL;
  }
  atomic_store(&capture_owner, 0);
  return error;
}

/* The calling thread's registers as its caller had them at the call, so that the report's
 * stack starts in the application's own function. Inlined into each function it is asked
 * from, whose frame it reads. */
#define TAKE_CALLERS_CONTEXT(context)                                                            \
  do {                                                                                           \
    getcontext(&(context));                                                                      \
    char* const frame = __builtin_frame_address(0);                                              \
    /* Inside the call instruction, so that the stack names the line of the call. */             \
    (context).uc_mcontext.gregs[REG_RIP] = (greg_t)((uintptr_t)__builtin_return_address(0) - 1); \
    (context).uc_mcontext.gregs[REG_RSP] = (greg_t)(uintptr_t)(frame + 16);                      \
    uintptr_t callers_frame = 0;                                                                 \
    memcpy(&callers_frame, frame, sizeof callers_frame);                                         \
    (context).uc_mcontext.gregs[REG_RBP] = (greg_t)callers_frame;                                \
  } while (0)

__attribute__((noinline)) int talvenor_crash_handler_report_details(const char* reason,
                                                                    const char* details) {
  ucontext_t context;
  TAKE_CALLERS_CONTEXT(context);
  return report_from(&context, reason, details);
}

__attribute__((noinline)) int talvenor_crash_handler_report(const char* reason) {
  ucontext_t context;
  TAKE_CALLERS_CONTEXT(context);
  return report_from(&context, reason, NULL);
}
