#include "server_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

// Sanitizers reserve terabytes of shadow memory, which a data limit refuses.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TALVENOR_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define TALVENOR_SANITIZED 1
#endif
#endif

namespace talvenor::symbolication::detail {
namespace {

// CPU time a server may use in its whole life, which is one capture's: reading a large
// program's debug information and answering a capture's lookups takes seconds. A server
// that has spent a minute is going round in a damaged file; SIGXCPU ends it, and SIGKILL
// a little later should it survive that.
constexpr rlim_t kCpuSeconds = 60;
constexpr rlim_t kCpuGraceSeconds = 5;

// The server's heap and anonymous memory (RLIMIT_DATA: the debug files themselves are
// mapped read-only and do not count). One file's inflated debug sections are capped at
// 4 GiB (llvm_symbolizer.cpp) and the DWARF reader's tables add a fraction of them; more
// than 8 GiB, or than half of the machine's memory, is a blow-up that would take the
// machine toward its out-of-memory killer. An address-space limit would also count the
// file mappings, which are large but cost no memory.
constexpr std::uint64_t kMaxDataBytes = std::uint64_t{8} << 30;

std::uint64_t dataLimit() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageSize = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || pageSize <= 0) {
    return kMaxDataBytes;
  }
  const std::uint64_t half =
      static_cast<std::uint64_t>(pages) / 2 * static_cast<std::uint64_t>(pageSize);
  return std::min(kMaxDataBytes, half);
}

// What the child does between clone and exec: system calls only, made directly. The
// parent may have other threads, whose locks the child's copy of memory holds as they
// were, and a sanitizer's wrappers of the C library's calls take such locks.
long call(long number, long a = 0, long b = 0, long c = 0, long d = 0) {
  return syscall(number, a, b, c, d);
}

// Makes `from` the descriptor `to`, open across exec.
bool place(int from, int to) {
  if (from == to) {
    return call(SYS_fcntl, to, F_SETFD, 0) == 0;
  }
  return call(SYS_dup3, from, to, 0) == to;
}

struct Limit {
  int resource;
  rlimit value;
};

[[noreturn]] void becomeServer(pid_t parent, int socket, int devNull, const char* path,
                               char* const* arguments, const Limit* limits,
                               std::size_t limitCount) {
  // The server ends with the thread that started it; one that was already gone is
  // noticed by the parent process changing.
  if (call(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL) != 0 || call(SYS_getppid) != parent) {
    call(SYS_exit_group, 126);
  }
  call(SYS_setpgid, 0, 0);
  const std::uint64_t noSignals = 0;
  call(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&noSignals), 0, sizeof(noSignals));
  for (std::size_t i = 0; i < limitCount; ++i) {
    call(SYS_prlimit64, 0, limits[i].resource, reinterpret_cast<long>(&limits[i].value), 0);
  }
  // Standard input is the socket, standard output goes nowhere (a library's stray print
  // must not land in the program's output), standard error is shared for diagnostics.
  if (!place(socket, STDIN_FILENO) || !place(devNull, STDOUT_FILENO)) {
    call(SYS_exit_group, 126);
  }
  call(SYS_close_range, STDERR_FILENO + 1, ~0U, 0);
  call(SYS_execve, reinterpret_cast<long>(path), reinterpret_cast<long>(arguments),
       reinterpret_cast<long>(environ));
  call(SYS_exit_group, 127);
  __builtin_unreachable();
}

// Servers killed and not yet reaped. The kernel frees a killed server's memory (its
// inflated debug sections) before its end can be reaped, which takes milliseconds that a
// capture, holding the crashed program, does not wait for: they are reaped when the next
// server starts or is let go.
class Ended {
 public:
  // Never destroyed: servers are let go by static objects too, at exit.
  static Ended& instance() {
    static Ended* const ended = new Ended;
    return *ended;
  }

  void add(int processDescriptor) {
    std::lock_guard lock(mutex_);
    reap();
    descriptors_.push_back(processDescriptor);
  }

  void reapSome() {
    std::lock_guard lock(mutex_);
    reap();
  }

 private:
  // Keeps the descriptors of processes that have not ended yet.
  void reap() {
    std::erase_if(descriptors_, [](int descriptor) {
      siginfo_t info{};
      const int reaped = waitid(P_PIDFD, static_cast<id_t>(descriptor), &info, WEXITED | WNOHANG);
      // ECHILD: reaped by a supervisor waiting for any child.
      if ((reaped == 0 && info.si_pid == 0) || (reaped != 0 && errno == EINTR)) {
        return false;
      }
      close(descriptor);
      return true;
    });
  }

  std::mutex mutex_;
  std::vector<int> descriptors_;
};

}  // namespace

std::optional<ServerProcess> ServerProcess::start(const std::filesystem::path& executable,
                                                  const std::filesystem::path& debugRoot) {
  Ended::instance().reapSome();
  int sockets[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) {
    return std::nullopt;
  }
  const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (devNull < 0) {
    close(sockets[0]);
    close(sockets[1]);
    return std::nullopt;
  }

  // Everything the child needs is made before it exists.
  std::string path = executable.native();
  std::string rootOption = "--debug-root";
  std::string root = debugRoot.native();
  char* arguments[] = {path.data(), rootOption.data(), root.data(), nullptr};
  const rlim_t data = dataLimit();
  const Limit limits[] = {{RLIMIT_CORE, {0, 0}},
                          {RLIMIT_CPU, {kCpuSeconds, kCpuSeconds + kCpuGraceSeconds}},
                          {RLIMIT_DATA, {data, data}}};
#ifdef TALVENOR_SANITIZED
  const std::size_t limitCount = 2;  // the data limit is last
#else
  const std::size_t limitCount = 3;
#endif
  const pid_t parent = getpid();

  // clone rather than fork: with CLONE_PIDFD the process descriptor comes with the new
  // process, before anyone can reap it and its number be reused.
  int processDescriptor = -1;
  const long child =
      syscall(SYS_clone, CLONE_PIDFD | SIGCHLD, nullptr, &processDescriptor, nullptr, nullptr);
  if (child == 0) {
    becomeServer(parent, sockets[1], devNull, path.c_str(), arguments, limits, limitCount);
  }
  close(sockets[1]);
  close(devNull);
  if (child < 0 || processDescriptor < 0) {
    close(sockets[0]);
    return std::nullopt;
  }
  fcntl(processDescriptor, F_SETFD, FD_CLOEXEC);
  const int flags = fcntl(sockets[0], F_GETFL);
  fcntl(sockets[0], F_SETFL, flags | O_NONBLOCK);
  return ServerProcess(processDescriptor, sockets[0]);
}

ServerProcess::ServerProcess(ServerProcess&& other) noexcept
    : processDescriptor_(std::exchange(other.processDescriptor_, -1)),
      socket_(std::exchange(other.socket_, -1)) {}

ServerProcess& ServerProcess::operator=(ServerProcess&& other) noexcept {
  if (this != &other) {
    release();
    processDescriptor_ = std::exchange(other.processDescriptor_, -1);
    socket_ = std::exchange(other.socket_, -1);
  }
  return *this;
}

ServerProcess::~ServerProcess() {
  release();
}

bool ServerProcess::ended() const {
  // A process descriptor is readable once its process has ended.
  pollfd events{processDescriptor_, POLLIN, 0};
  return processDescriptor_ < 0 || poll(&events, 1, 0) > 0;
}

std::string ServerProcess::stop() {
  if (socket_ >= 0) {
    close(socket_);
    socket_ = -1;
  }
  if (processDescriptor_ < 0) {
    return "";
  }
  syscall(SYS_pidfd_send_signal, processDescriptor_, SIGKILL, nullptr, 0);
  // Fails (ECHILD) where a supervisor waiting for any child reaped it first.
  siginfo_t info{};
  int reaped = -1;
  while ((reaped = waitid(P_PIDFD, static_cast<id_t>(processDescriptor_), &info, WEXITED)) != 0 &&
         errno == EINTR) {
  }
  close(processDescriptor_);
  processDescriptor_ = -1;
  if (reaped != 0) {
    return "";
  }
  if (info.si_code == CLD_EXITED) {
    return "exited with status " + std::to_string(info.si_status);
  }
  return "killed by signal " + std::to_string(info.si_status);
}

void ServerProcess::release() {
  if (socket_ >= 0) {
    close(socket_);
    socket_ = -1;
  }
  if (processDescriptor_ >= 0) {
    syscall(SYS_pidfd_send_signal, processDescriptor_, SIGKILL, nullptr, 0);
    Ended::instance().add(std::exchange(processDescriptor_, -1));
  }
}

}  // namespace talvenor::symbolication::detail
