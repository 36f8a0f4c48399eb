#include "talvenor/linux/crash_handler_service.h"

#include <signal.h>
#include <sys/ptrace.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "crash_capture.h"
#include "crash_handler_protocol.h"
#include "proc_files.h"
#include "signal_context.h"
#include "supervisor_settings.h"
#include "thread_stops.h"

namespace talvenor::live {
namespace {

struct Request {
  pid_t pid = 0;  // as the kernel tells it
  talvenor_crash_request message{};
};

// The next request, absent once the socket has ended or failed (`error` says which).
// Messages that are not requests, or come without credentials, are dropped.
std::optional<Request> receive(int socket, int& error) {
  for (;;) {
    Request request;
    iovec part{&request.message, sizeof request.message};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t got = recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      error = got == 0 ? 0 : errno;
      return std::nullopt;
    }
    std::optional<pid_t> sender;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
         header = CMSG_NXTHDR(&message, header)) {
      if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_CREDENTIALS &&
          header->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
        ucred credentials{};
        std::memcpy(&credentials, CMSG_DATA(header), sizeof credentials);
        sender = credentials.pid;
      }
    }
    if (static_cast<std::size_t>(got) == sizeof request.message &&
        (message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) == 0 && sender && *sender > 0 &&
        request.message.magic == TALVENOR_CRASH_MAGIC) {
      request.pid = *sender;
      return request;
    }
  }
}

void answer(int socket, const Request& request, std::uint32_t kind) {
  const talvenor_crash_answer message{TALVENOR_CRASH_MAGIC, kind, request.pid, request.message.tid};
  while (send(socket, &message, sizeof message, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
}

// Captures one crash and lets the process die of it; the crashed thread is told once it
// may.
void serve(int socket, const Request& request, const CrashHandler& onCrash) {
  const pid_t pid = request.pid;
  const pid_t tid = request.message.tid;
  // A thread of another process is none of this request's business.
  if (tid <= 0 || proc::threadGroupOf(tid) != pid) {
    answer(socket, request, TALVENOR_CRASH_DONE);
    return;
  }
  OtherStatuses others;  // statuses of threads that ended meanwhile: nothing to do with them
  ThreadStops stops = seizeThreads(pid, others);
  if (stops.held.contains(tid)) {
    CrashingThread crashing;
    crashing.tid = tid;
    const int signal = request.message.signal;
    crashing.info = readSignalInfo(pid, request.message.siginfo, signal).value_or(siginfo_t{});
    crashing.info.si_signo = signal;
    crashing.registers =
        readSignalContextRegisters(pid, request.message.ucontext, readRegisters(tid));
    std::erase(stops.threads, tid);
    reportCrash(pid, crashing, stops.threads, stops.held, onCrash);
    // The crashed thread goes first and alone, to die of its signal; the others stay in
    // their stops until the process has died.
    ptrace(PTRACE_DETACH, tid, nullptr, nullptr);
    stops.held.erase(tid);
  }
  answer(socket, request, TALVENOR_CRASH_DONE);
  const std::map<pid_t, int> survivors = awaitRelease(stops.held);
  releaseSeized(stops.seized, survivors);
}

}  // namespace

int serveCrashHandler(int socket, const CrashHandler& onCrash) {
  // The program's streams and limits, which this process shares, can neither end it nor
  // hold it, as for the supervisor; nor can a terminal's job control (it writes to the
  // program's terminal from a process group of its own).
  const SupervisorSettings settings;
  signal(SIGTTOU, SIG_IGN);
  const int on = 1;
  if (setsockopt(socket, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
    return errno;
  }
  for (;;) {
    int error = 0;
    const std::optional<Request> request = receive(socket, error);
    if (!request) {
      return error;
    }
    answer(socket, *request, TALVENOR_CRASH_TAKEN);
    serve(socket, *request, onCrash);
  }
}

}  // namespace talvenor::live
