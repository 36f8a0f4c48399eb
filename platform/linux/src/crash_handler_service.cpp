#include "talvenor/linux/crash_handler_service.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "crash_capture.h"
#include "proc_files.h"
#include "signal_context.h"
#include "supervisor_settings.h"
#include "talvenor/crashhandler/protocol.h"
#include "talvenor/foundation/terminal_text.h"
#include "thread_stops.h"

extern char** environ;

namespace talvenor::live {
namespace {

struct Request {
  pid_t pid = 0;  // as the kernel tells it
  talvenor_crash_request message{};
};

// The credentials of a socket's peer, as they were when it connected or made the pair.
std::optional<ucred> peerOf(int socket) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || size != sizeof peer ||
      peer.pid <= 0) {
    return std::nullopt;
  }
  return peer;
}

// One message, with the sender's credentials and at most one descriptor passed with it.
struct Message {
  ssize_t size = 0;  // 0 at the end of the stream, -1 on failure
  talvenor_crash_request request{};
  std::optional<pid_t> sender;
  int passed = -1;           // owned by the caller
  bool channelLost = false;  // a channel handed over, which this process had no room for
};

Message receive(int socket) {
  Message received;
  iovec part{&received.request, sizeof received.request};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(4 * sizeof(int))];
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  do {
    received.size = recvmsg(socket, &message, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
  } while (received.size < 0 && errno == EINTR);
  if (received.size < 0) {
    return received;
  }
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
       header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level != SOL_SOCKET) {
      continue;
    }
    if (header->cmsg_type == SCM_CREDENTIALS && header->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
      ucred credentials{};
      std::memcpy(&credentials, CMSG_DATA(header), sizeof credentials);
      received.sender = credentials.pid;
    } else if (header->cmsg_type == SCM_RIGHTS && header->cmsg_len >= CMSG_LEN(0)) {
      // Every descriptor sent is this process's now: the first is kept, the rest closed.
      const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t i = 0; i < count; ++i) {
        int fd = -1;
        std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof fd);
        if (received.passed < 0) {
          received.passed = fd;
        } else {
          close(fd);
        }
      }
    }
  }
  received.channelLost = received.size == static_cast<ssize_t>(sizeof received.request) &&
                         (message.msg_flags & MSG_CTRUNC) != 0 && received.passed < 0 &&
                         received.request.magic == TALVENOR_CRASH_MAGIC &&
                         received.request.kind == TALVENOR_MESSAGE_CHANNEL;
  const bool whole = received.size == static_cast<ssize_t>(sizeof received.request) &&
                     (message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) == 0 &&
                     received.request.magic == TALVENOR_CRASH_MAGIC;
  if (!whole && received.size > 0) {
    received.request.kind = 0;  // not a message of ours
  }
  return received;
}

bool isSeqPacketSocket(int fd) {
  struct stat status {};
  int type = 0;
  socklen_t size = sizeof type;
  return fstat(fd, &status) == 0 && S_ISSOCK(status.st_mode) &&
         getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) == 0 && type == SOCK_SEQPACKET;
}

// An answer the crashing process does not read in time is its loss, never a wait here.
void answer(int channel, const Request& request, std::uint32_t kind) {
  const talvenor_crash_answer message{TALVENOR_CRASH_MAGIC, kind, request.pid, request.message.tid};
  while (send(channel, &message, sizeof message, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
         errno == EINTR) {
  }
}

// Why the kernel would not let this process trace the crashed one, as far as /proc tells.
std::string whyUntraceable(pid_t pid) {
  const std::optional<proc::ProcessStatus> status = proc::processStatus(pid);
  if (status && status->tracerPid.value_or(0) != 0) {
    return "another tracer (pid " + std::to_string(*status->tracerPid) + ") holds it";
  }
  // The kernel gives the private files of a process that is not dumpable to root (the
  // process's own folder keeps its owner).
  struct stat file {};
  const std::string path = "/proc/" + std::to_string(pid) + "/environ";
  if (status && status->effectiveUid && *status->effectiveUid != 0 &&
      ::stat(path.c_str(), &file) == 0 && file.st_uid == 0) {
    return "it is not dumpable (it changed its user or group id, or its program gained "
           "privileges), and only a handler process running as root may trace it";
  }
  return "the kernel does not let the handler process trace it";
}

// The crashed process's name, for a log line.
std::string nameOf(pid_t pid) {
  const std::optional<std::string> name = proc::threadName(pid, pid);
  return name ? *name : "process";
}

// Captures one crash and lets the process die of it; the crashed thread is told once it
// may. A report the application asked for is captured the same way, and the process let
// go on. A process this one may not trace is told at once, with one log line.
void serve(int channel, const Request& request, const CrashHandler& onCrash) {
  // Its capture bound counts from now: it may have waited behind others' captures.
  answer(channel, request, TALVENOR_CRASH_STARTED);
  const pid_t pid = request.pid;
  // The thread knows its id as its own pid namespace numbers it, and the kernel told its
  // process's as this one's does (a process of a container, seen from the machine). A
  // thread of another process is none of this request's business.
  const std::optional<pid_t> found =
      request.message.tid > 0 ? proc::threadByNamespaceId(pid, request.message.tid) : std::nullopt;
  if (!found) {
    answer(channel, request, TALVENOR_CRASH_DONE);
    return;
  }
  const pid_t tid = *found;
  OtherStatuses others;  // statuses of threads that ended meanwhile: nothing to do with them
  ThreadStops stops = seizeThreads(pid, others);
  AfterRelease after;
  if (stops.held.contains(tid)) {
    CrashingThread crashing;
    crashing.tid = tid;
    const int signal = request.message.signal;
    crashing.info = readSignalInfo(pid, request.message.siginfo, signal).value_or(siginfo_t{});
    crashing.info.si_signo = signal;
    crashing.registers =
        readSignalContextRegisters(pid, request.message.ucontext, readRegisters(tid));
    // A report the application asked for comes from a ucontext of getcontext, which keeps
    // no vector registers: the thread's own are as they were at the call.
    crashing.floatingPoint = request.message.kind == TALVENOR_MESSAGE_REPORT
                                 ? readFloatingPoint(tid)
                                 : readSignalContextFloatingPoint(pid, request.message.ucontext);
    std::erase(stops.threads, tid);
    after = reportCrash(pid, crashing, stops.threads, stops.held, onCrash);
    if (request.message.kind == TALVENOR_MESSAGE_REPORT) {
      // Asked for by the application, which goes on: every thread goes on at once.
      releaseSeized(stops.seized, stops.held);
      answer(channel, request, TALVENOR_CRASH_DONE);
      afterRelease(after);
      return;
    }
    // The crashed thread goes first and alone, to die of its signal; the others stay in
    // their stops until the process has died.
    ptrace(PTRACE_DETACH, tid, nullptr, nullptr);
    stops.held.erase(tid);
  } else if (std::find(stops.threads.begin(), stops.threads.end(), tid) != stops.threads.end()) {
    std::fprintf(stderr, "talvenor: the crash of %s (pid %d) is not reported: %s\n",
                 terminalText(nameOf(pid)).c_str(), static_cast<int>(pid),
                 whyUntraceable(pid).c_str());
  }
  answer(channel, request, TALVENOR_CRASH_DONE);
  const std::map<pid_t, int> survivors = awaitRelease(stops.held);
  releaseSeized(stops.seized, survivors);
  afterRelease(after);
}

// The folder of a run's listening socket: a new one of its own in /tmp, which only this
// user may enter, so that no other user can connect to the socket (nor fill its queue).
// /tmp and not $TMPDIR: a folder of another user's there could be swapped for theirs.
std::optional<std::filesystem::path> socketFolder() {
  std::string pattern = "/tmp/talvenor-run-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    return std::nullopt;
  }
  return std::filesystem::path(pattern);
}

// Removes a listening socket's file, if bound yet, and its folder (which holds nothing
// else); errno stays as it was.
void removeSocketFile(const std::filesystem::path& path) {
  if (!path.empty()) {
    const int error = errno;
    ::unlink(path.c_str());
    ::rmdir(path.parent_path().c_str());
    errno = error;
  }
}

// A listening socket's file and folder, removed when this object goes unless released.
class SocketFile {
 public:
  explicit SocketFile(std::filesystem::path path) : path_(std::move(path)) {}
  ~SocketFile() { removeSocketFile(path_); }
  SocketFile(const SocketFile&) = delete;
  SocketFile& operator=(const SocketFile&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path release() { return std::exchange(path_, {}); }

 private:
  std::filesystem::path path_;
};

// The path a listening socket is bound to; empty for another socket.
std::filesystem::path boundPath(int socket) {
  sockaddr_un address{};
  socklen_t length = sizeof address;
  if (socket < 0 || getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      address.sun_family != AF_UNIX || length <= offsetof(sockaddr_un, sun_path) ||
      address.sun_path[0] != '/') {
    return {};
  }
  return std::string(address.sun_path,
                     strnlen(address.sun_path, length - offsetof(sockaddr_un, sun_path)));
}

// How many crashes are captured at once, each on a thread of its own: a capture spends
// most of its time waiting for its symbolizer server, which others' can use.
constexpr int kCapturingThreads = 4;
// How long new channels wait, without room for them, before they are let go.
constexpr auto kCrowdedPatience = std::chrono::seconds(1);
// How many channels are taken from one socket in one look, so that channels coming faster
// than they are taken at one cannot keep the other's from being taken.
constexpr int kTakenAtOnce = 64;
// How long a channel may bring nothing: a crashing process sends its crash right behind
// its channel, and waits no longer than this for the crash to be taken.
constexpr auto kSilenceLimit = std::chrono::seconds(5);
// How many channels one process may hold open with nothing on them yet, and how many of
// its requests may wait for their capture: one crash a process, or a few threads' reports.
constexpr int kSilentPerProcess = 4;
constexpr int kQueuedPerProcess = 4;
// The descriptors kept free of channels for the capture itself (the crashed process's
// files and images, the symbolizer's pipes, the report), and the most channels held open
// whatever the limit.
constexpr rlim_t kCaptureDescriptors = 256;
constexpr std::size_t kChannelsMax = std::size_t{1} << 16;

// How many channels may be open at once: the descriptor limit, raised to its hard limit
// (this process's alone), less what a capture needs.
std::size_t channelRoom() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return 64;
  }
  if (limit.rlim_cur != limit.rlim_max) {
    const rlimit raised{limit.rlim_max, limit.rlim_max};
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) {
      limit = raised;
    }
  }
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= kChannelsMax + kCaptureDescriptors) {
    return kChannelsMax;
  }
  return static_cast<std::size_t>(limit.rlim_cur -
                                  std::min(kCaptureDescriptors, limit.rlim_cur / 2));
}

// True once the crashing process has closed its end of the channel: it gave up waiting, or
// ended. A process that took its pid since holds no end of it.
bool hungUp(int channel) {
  pollfd state{channel, POLLIN, 0};
  return poll(&state, 1, 0) > 0 && (state.revents & (POLLHUP | POLLERR)) != 0;
}

// The crashes that come over the sockets. This thread takes each as it comes and tells it
// at once that it is taken, so that a crashing process waits for the handler process to
// be alive, not for the captures ahead of its own; a few threads of its own capture them
// in the order they came, a process by one thread at a time (its tracer). A long capture
// keeps no crash from being taken, and many processes crashing at once are each captured
// within its own bound.
class Service {
 public:
  Service(const CrashHandlerSockets& sockets, const CrashHandler& onCrash,
          const UnreportedHandler& onUnreported, const CaptureWatchdog* watchdog)
      : shared_(sockets.shared),
        listener_(sockets.listener),
        control_(sockets.control),
        onCrash_(onCrash),
        onUnreported_(onUnreported),
        watchdog_(watchdog) {}

  int run() {
    const int on = 1;
    for (int socket : {shared_, listener_}) {
      if (socket >= 0 && setsockopt(socket, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
        return errno;
      }
    }
    if (listener_ >= 0) {
      fcntl(listener_, F_SETFL, fcntl(listener_, F_GETFL) | O_NONBLOCK);
    }
    room_ = channelRoom();
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) {
      return errno;
    }
    std::vector<std::thread> capturing;
    for (int i = 0; i < kCapturingThreads; ++i) {
      try {
        capturing.emplace_back(&Service::captureAll, this);
      } catch (const std::system_error& failure) {
        if (capturing.empty()) {
          close(wake_);
          return failure.code().value();
        }
        break;  // fewer at once, then
      }
    }
    const int error = takeAll();
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    queued_.notify_all();
    for (std::thread& thread : capturing) {
      thread.join();  // once every crash taken is served
    }
    for (const Silent& channel : silent_) {
      close(channel.fd);
    }
    close(wake_);
    return error;
  }

 private:
  using Clock = std::chrono::steady_clock;

  struct Taken {
    int channel = -1;
    Request request;
  };

  // A channel that has brought nothing yet.
  struct Silent {
    int fd = -1;
    pid_t pid = 0;  // as the kernel tells it; 0 when it did not
    Clock::time_point since;
  };

  // --- The taking thread ---

  int takeAll() {
    while (shared_ >= 0 || control_ >= 0 || !silent_.empty() || capturesLeft()) {
      // Without room for one more channel, new ones wait in the kernel's queues while the
      // captures make room, for a while well within the time a crashing process waits to
      // be taken; after that they are let go at once, each counted.
      std::optional<Clock::time_point> until;
      if (hasRoom()) {
        crowdedSince_.reset();
      } else {
        crowdedSince_ = crowdedSince_.value_or(Clock::now());
      }
      refusing_ = crowdedSince_ && Clock::now() - *crowdedSince_ >= kCrowdedPatience;
      const bool holding = crowdedSince_ && !refusing_;
      if (holding) {
        until = *crowdedSince_ + kCrowdedPatience;
      }
      std::vector<pollfd> ready;
      for (int fd : {holding ? -1 : shared_, holding || listenerBlocked_ ? -1 : listener_, control_,
                     wake_}) {
        ready.push_back({fd, POLLIN, 0});  // a negative descriptor is skipped
      }
      if (!silent_.empty()) {
        const auto first =
            std::min_element(silent_.begin(), silent_.end(),
                             [](const Silent& a, const Silent& b) { return a.since < b.since; });
        until = std::min(until.value_or(Clock::time_point::max()), first->since + kSilenceLimit);
      }
      int timeout = -1;
      if (until) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now());
        timeout = static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
      }
      for (const Silent& channel : silent_) {
        ready.push_back({channel.fd, POLLIN, 0});
      }
      if (poll(ready.data(), ready.size(), timeout) < 0) {
        if (errno == EINTR) {
          continue;
        }
        return errno;
      }
      if (ready[2].revents != 0) {
        readControl();
      }
      if (ready[3].revents != 0) {
        std::uint64_t ended = 0;
        while (read(wake_, &ended, sizeof ended) < 0 && errno == EINTR) {
        }
        listenerBlocked_ = false;  // a capture has ended and closed its channel
      }
      const std::size_t polled = silent_.size();
      std::vector<bool> stirred(polled);
      for (std::size_t i = 0; i < polled; ++i) {
        stirred[i] = ready[4 + i].revents != 0;
      }
      takeHandOvers();
      acceptAll();
      // A new channel is read at once: its crash comes right behind it, not a poll later.
      // One that has brought nothing for too long is closed.
      const Clock::time_point now = Clock::now();
      std::vector<Silent> still;
      for (std::size_t i = 0; i < silent_.size(); ++i) {
        const Silent& channel = silent_[i];
        if ((i >= polled || stirred[i]) && readChannel(channel)) {
          continue;
        }
        if (now - channel.since >= kSilenceLimit) {
          close(channel.fd);
          forgetSilent(channel.pid);
          continue;
        }
        still.push_back(channel);
      }
      silent_ = std::move(still);
    }
    return 0;
  }

  // The channels handed over the shared socket; its end, once every sharer has gone.
  void takeHandOvers() {
    for (int taken = 0; shared_ >= 0 && taken < kTakenAtOnce && (refusing_ || hasRoom()); ++taken) {
      const Message message = receive(shared_);
      if (message.size < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return;
      }
      if (message.size <= 0) {
        close(shared_);
        shared_ = -1;
      }
      const pid_t sender = message.sender.value_or(0);
      if (message.passed < 0) {
        if (message.channelLost) {
          unreported(sender, Unreported::kCrowded);  // the kernel had no room for its channel
        }
        continue;
      }
      if (message.request.kind == TALVENOR_MESSAGE_CHANNEL && isSeqPacketSocket(message.passed)) {
        admit(message.passed, sender);
      } else {
        close(message.passed);
      }
    }
  }

  // The connections waiting: this user's are channels, anyone else's are closed.
  void acceptAll() {
    for (int accepted = 0;
         listener_ >= 0 && !listenerBlocked_ && accepted < kTakenAtOnce && (refusing_ || hasRoom());
         ++accepted) {
      const int channel = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (channel < 0) {
        if (errno == EINTR || errno == ECONNABORTED) {
          continue;
        }
        // Out of descriptors or memory: the connections wait in the queue until a capture
        // has ended, rather than wake this thread for nothing.
        listenerBlocked_ = errno != EAGAIN && errno != EWOULDBLOCK;
        return;
      }
      const std::optional<ucred> peer = peerOf(channel);
      if (peer && peer->uid == geteuid()) {
        admit(channel, peer->pid);
      } else {
        close(channel);
      }
    }
  }

  // Keeps a new channel until its crash comes, or closes it: when there is no room for it
  // (the crash is let go at once, unreported), or when its process holds enough already.
  void admit(int channel, pid_t pid) {
    if (!hasRoom()) {
      close(channel);
      unreported(pid, Unreported::kCrowded);
      return;
    }
    int& silent = silentOf_[pid];
    if (silent >= kSilentPerProcess) {
      close(channel);
      return;
    }
    ++silent;
    silent_.push_back({channel, pid, Clock::now()});
  }

  void forgetSilent(pid_t pid) {
    if (const auto found = silentOf_.find(pid); found != silentOf_.end() && --found->second <= 0) {
      silentOf_.erase(found);
    }
  }

  void readControl() {
    char buffer[256];
    const ssize_t got = read(control_, buffer, sizeof buffer);
    if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) {
      // The run is over: no new connection or hand-over is taken (a process of the run
      // left stopped may hold the shared end for long), and the channels open are served.
      // The socket's file goes too, also when the run itself was killed.
      removeSocketFile(boundPath(listener_));
      for (int* socket : {&listener_, &shared_}) {
        if (*socket >= 0) {
          close(*socket);
          *socket = -1;
        }
      }
      control_ = -1;  // still the report lines' way out: the caller closes it
    }
  }

  // The request that came on a silent channel, told it is taken and queued for its
  // capture; a channel that ended or brought anything else is closed. True unless it has
  // brought nothing yet.
  bool readChannel(const Silent& channel) {
    const Message message = receive(channel.fd);
    if (message.size < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return false;
    }
    forgetSilent(channel.pid);
    if (message.passed >= 0) {
      close(message.passed);
    }
    if (message.size > 0 && (message.request.kind == TALVENOR_MESSAGE_CRASH ||
                             message.request.kind == TALVENOR_MESSAGE_REPORT)) {
      Request request;
      request.message = message.request;
      // The crashing process made the channel at the crash: its peer is that process too.
      if (message.sender && *message.sender > 0) {
        request.pid = *message.sender;
      } else if (const std::optional<ucred> peer = peerOf(channel.fd)) {
        request.pid = peer->pid;
      }
      if (request.pid > 0 && queue({channel.fd, request})) {
        return true;
      }
    }
    close(channel.fd);
    return true;
  }

  // Tells the crash it is taken and queues it, unless its process has enough queued.
  bool queue(const Taken& taken) {
    const std::lock_guard lock(mutex_);
    int& queued = queuedOf_[taken.request.pid];
    if (queued >= kQueuedPerProcess) {
      return false;
    }
    ++queued;
    answer(taken.channel, taken.request, TALVENOR_CRASH_TAKEN);
    queue_.push_back(taken);
    queued_.notify_one();
    return true;
  }

  // The channels the capturing threads hold: those queued and those being captured.
  std::size_t held() {
    const std::lock_guard lock(mutex_);
    return queue_.size() + capturing_.size();
  }

  bool capturesLeft() { return held() > 0; }

  bool hasRoom() { return silent_.size() + held() < room_; }

  void unreported(pid_t pid, Unreported why) {
    if (onUnreported_) {
      const std::lock_guard lock(unreportedMutex_);
      onUnreported_(pid, why);
    }
  }

  // --- The capturing threads ---

  // Captures the crashes queued, one after another, until the taking thread is done and
  // none is left.
  void captureAll() {
    std::unique_lock lock(mutex_);
    for (;;) {
      // The first crash of a process no other thread is capturing: a process is traced by
      // one thread at a time.
      auto first = queue_.end();
      queued_.wait(lock, [this, &first] {
        first = std::find_if(queue_.begin(), queue_.end(), [this](const Taken& taken) {
          return !capturing_.contains(taken.request.pid);
        });
        return first != queue_.end() || (stopping_ && queue_.empty());
      });
      if (first == queue_.end()) {
        return;
      }
      const Taken next = *first;
      queue_.erase(first);
      capturing_.insert(next.request.pid);
      lock.unlock();
      capture(next);
      lock.lock();
      capturing_.erase(next.request.pid);
      if (const auto found = queuedOf_.find(next.request.pid);
          found != queuedOf_.end() && --found->second <= 0) {
        queuedOf_.erase(found);
      }
      queued_.notify_all();  // another request of that process may wait for this one
      const std::uint64_t one = 1;
      while (write(wake_, &one, sizeof one) < 0 && errno == EINTR) {
      }
    }
  }

  void capture(const Taken& next) {
    if (hungUp(next.channel)) {
      unreported(next.request.pid, Unreported::kLate);
    } else {
      if (watchdog_ != nullptr) {
        watchdog_->began(next.request.pid);
      }
      serve(next.channel, next.request, onCrash_);
      if (watchdog_ != nullptr) {
        watchdog_->ended(next.request.pid);
      }
    }
    close(next.channel);
  }

  int shared_;
  int listener_;
  int control_;
  const CrashHandler& onCrash_;
  const UnreportedHandler& onUnreported_;
  const CaptureWatchdog* watchdog_;
  std::size_t room_ = 0;
  int wake_ = -1;  // the capturing threads' word that a capture has ended
  bool listenerBlocked_ = false;
  std::optional<Clock::time_point> crowdedSince_;  // since when there is no room
  bool refusing_ = false;                          // for too long: new channels are let go
  std::vector<Silent> silent_;
  std::map<pid_t, int> silentOf_;
  std::mutex unreportedMutex_;

  // Shared by the taking and the capturing threads, under the lock.
  std::mutex mutex_;
  std::condition_variable queued_;
  std::deque<Taken> queue_;
  std::map<pid_t, int> queuedOf_;
  std::set<pid_t> capturing_;
  bool stopping_ = false;
};

// The program's environment but for LD_PRELOAD: the handler process loads no preloaded
// library (the crash handler's own would start a handler for the handler).
std::vector<char*> handlerEnvironment() {
  std::vector<char*> kept;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, "LD_PRELOAD=", 11) != 0) {
      kept.push_back(*entry);
    }
  }
  kept.push_back(nullptr);
  return kept;
}

// A descriptor closed when this object goes, unless released.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) {
      close(fd_);
    }
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// How long `talvenor run` waits for its handler process to be ready before it starts the
// program all the same (a crash waits for it then, queued on its socket).
constexpr auto kReadyLimit = std::chrono::seconds(5);

// How long `talvenor run` waits for its handler process beyond the capture bound once the
// run is over: the report of a capture that has just ended is still being written.
constexpr auto kEndMargin = std::chrono::seconds(2);

// Closes every descriptor but standard error and those of `kept`.
void closeAllBut(std::vector<int> kept) {
  kept.push_back(STDERR_FILENO);
  std::sort(kept.begin(), kept.end());
  unsigned next = STDERR_FILENO + 1;
  for (const int fd : kept) {
    if (fd >= static_cast<int>(next)) {
      if (static_cast<unsigned>(fd) > next) {
        close_range(next, static_cast<unsigned>(fd) - 1, 0);
      }
      next = static_cast<unsigned>(fd) + 1;
    }
  }
  close_range(next, ~0U, 0);
}

// What the watchdog hears: the capture of a process begins, or ends.
struct WatchRecord {
  std::int32_t pid = 0;
  std::int32_t begins = 0;
};

// The watchdog's loop, over the records on `socket`; the end of the socket is the end of
// the handler process.
[[noreturn]] void watch(int socket, pid_t handler, std::chrono::seconds bound) {
  // A stop sent to the handler's process group stops the handler alone. Named as what it
  // is, not as the handler process it was forked from.
  setpgid(0, 0);
  prctl(PR_SET_NAME, "talvenor-watch", 0, 0, 0);
  signal(SIGPIPE, SIG_IGN);
  const int process = static_cast<int>(syscall(SYS_pidfd_open, handler, 0));
  if (getppid() != handler) {
    _exit(0);  // it has gone already (and the descriptor, if any, names another)
  }
  closeAllBut({socket, process});
  using Clock = std::chrono::steady_clock;
  std::map<pid_t, Clock::time_point> deadlines;  // of the captures running
  for (;;) {
    int timeout = -1;
    const auto first =
        std::min_element(deadlines.begin(), deadlines.end(),
                         [](const auto& a, const auto& b) { return a.second < b.second; });
    if (first != deadlines.end()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(first->second - Clock::now());
      timeout = static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
    }
    pollfd ready{socket, POLLIN, 0};
    const int polled = poll(&ready, 1, timeout);
    if (polled < 0 && errno == EINTR) {
      continue;
    }
    if (polled == 0) {
      // The handler process neither ends the capture nor runs: it is stopped or hung, and
      // holds the crashed process in its ptrace stop. Its end lets the process go.
      if (process >= 0) {
        syscall(SYS_pidfd_send_signal, process, SIGKILL, nullptr, 0);
      } else if (getppid() == handler) {
        ::kill(handler, SIGKILL);
      }
      std::fprintf(stderr,
                   "talvenor: the handler process (pid %d) held the crashed process (pid %d) "
                   "for %lld s without ending its capture: it was ended, and the process dies "
                   "of its signal unreported\n",
                   static_cast<int>(handler), static_cast<int>(first->first),
                   static_cast<long long>(bound.count()));
      _exit(0);
    }
    WatchRecord record;
    const ssize_t got = polled < 0 ? -1 : recv(socket, &record, sizeof record, 0);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
      continue;
    }
    if (got <= 0) {
      _exit(0);  // the handler process has ended
    }
    if (got == sizeof record && record.begins != 0) {
      deadlines[record.pid] = Clock::now() + bound;
    } else if (got == sizeof record) {
      deadlines.erase(record.pid);
    }
  }
}

}  // namespace

std::chrono::seconds captureBound() {
  const char* setting = std::getenv(TALVENOR_CAPTURE_BOUND_VARIABLE);
  if (setting == nullptr || *setting == '\0' || std::strlen(setting) > 2 ||
      std::strspn(setting, "0123456789") != std::strlen(setting)) {
    return kCaptureBound;
  }
  const std::chrono::seconds asked(std::atoi(setting));
  return asked.count() >= 1 && asked < kCaptureBound ? asked : kCaptureBound;
}

std::string unreportedLine(Unreported why) {
  return std::string("unreported\t") + (why == Unreported::kLate ? "late" : "crowded");
}

std::optional<Unreported> parseUnreportedLine(std::string_view line) {
  if (line == "unreported\tlate") {
    return Unreported::kLate;
  }
  if (line == "unreported\tcrowded") {
    return Unreported::kCrowded;
  }
  return std::nullopt;
}

std::optional<CaptureWatchdog> CaptureWatchdog::start(std::chrono::seconds bound) {
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
    return std::nullopt;
  }
  const pid_t handler = getpid();
  const pid_t watchdog = fork();
  if (watchdog == 0) {
    close(ends[0]);
    watch(ends[1], handler, bound);
  }
  const int error = errno;
  close(ends[1]);
  if (watchdog < 0) {
    close(ends[0]);
    errno = error;
    return std::nullopt;
  }
  return CaptureWatchdog(ends[0]);
}

CaptureWatchdog::CaptureWatchdog(CaptureWatchdog&& other) noexcept
    : socket_(std::exchange(other.socket_, -1)) {}

CaptureWatchdog::~CaptureWatchdog() {
  if (socket_ >= 0) {
    close(socket_);
  }
}

namespace {

// A watchdog that does not read (stopped itself) is given up on, never waited for: it
// reads what it was told, then the end, as if this process had ended.
void tell(int socket, WatchRecord record) {
  ssize_t sent = 0;
  do {
    sent = send(socket, &record, sizeof record, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) {
    shutdown(socket, SHUT_RDWR);
  }
}

}  // namespace

void CaptureWatchdog::began(pid_t pid) const {
  tell(socket_, {pid, 1});
}

void CaptureWatchdog::ended(pid_t pid) const {
  tell(socket_, {pid, 0});
}

int serveCrashHandler(const CrashHandlerSockets& sockets, const CrashHandler& onCrash,
                      const UnreportedHandler& onUnreported, const CaptureWatchdog* watchdog) {
  // The program's streams and limits, which this process shares, can neither end it nor
  // hold it, as for the supervisor; nor can a terminal's job control (it writes to the
  // program's terminal from a process group of its own).
  const SupervisorSettings settings;
  signal(SIGTTOU, SIG_IGN);
  return Service(sockets, onCrash, onUnreported, watchdog).run();
}

std::optional<RunHandlerProcess> RunHandlerProcess::start(const std::filesystem::path& executable,
                                                          const std::filesystem::path& extension) {
  // Bound and listening before the program starts: a crash at its very first instruction
  // finds the socket.
  const std::optional<std::filesystem::path> folder = socketFolder();
  if (!folder) {
    return std::nullopt;
  }
  SocketFile socketFile(*folder / "handler");
  const std::filesystem::path& socketPath = socketFile.path();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  Descriptor listener(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (socketPath.native().size() > TALVENOR_SOCKET_PATH_MAX || listener.get() < 0) {
    return std::nullopt;
  }
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.native().size());
  const auto length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socketPath.native().size() + 1);
  if (bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    return std::nullopt;
  }
  int pairs[4];
  if (listen(listener.get(), SOMAXCONN) != 0 ||
      socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pairs) != 0) {
    return std::nullopt;
  }
  Descriptor control(pairs[0]);
  Descriptor theirs(pairs[1]);
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pairs + 2) != 0) {
    return std::nullopt;
  }
  Descriptor shared(pairs[2]);  // the handler process's end of the run's socket pair
  Descriptor family(pairs[3]);  // every process of the run inherits this one
  // Every process of the run hands its crash over this one socket: room for thousands at
  // once, since the senders that find it full wait for room together, all woken whenever
  // one message is read, and thousands of them on a core or two starve the handler
  // process. Past the system's maximum only for a run that may (root's).
  const int handOverRoom = 8 << 20;
  if (setsockopt(family.get(), SOL_SOCKET, SO_SNDBUFFORCE, &handOverRoom, sizeof handOverRoom) !=
      0) {
    setsockopt(family.get(), SOL_SOCKET, SO_SNDBUF, &handOverRoom, sizeof handOverRoom);
  }
  // Copied above the numbers they go to, so that none lands on another.
  Descriptor listenerCopy(fcntl(listener.get(), F_DUPFD_CLOEXEC, 10));
  Descriptor theirsCopy(fcntl(theirs.get(), F_DUPFD_CLOEXEC, 10));
  Descriptor sharedCopy(fcntl(shared.get(), F_DUPFD_CLOEXEC, 10));
  struct stat familyStatus {};
  if (listenerCopy.get() < 0 || theirsCopy.get() < 0 || sharedCopy.get() < 0 ||
      fstat(family.get(), &familyStatus) != 0) {
    return std::nullopt;
  }
  const std::string executableText = executable.native();
  const std::string extensionText = extension.native();
  char listenText[] = "3";
  char controlText[] = "4";
  char sharedText[] = "5";
  std::array<char*, 10> argv = {const_cast<char*>(executableText.c_str()),
                                const_cast<char*>("--listen"),
                                listenText,
                                const_cast<char*>("--control"),
                                controlText,
                                const_cast<char*>("--socket"),
                                sharedText,
                                const_cast<char*>("--extension"),
                                const_cast<char*>(extensionText.c_str()),
                                nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  // It reads nothing and writes only to standard error; a terminal's signals for the
  // program's process group do not reach it.
  int error = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  error = error ? error : posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  error = error ? error
                : posix_spawn_file_actions_adddup2(&actions, listenerCopy.get(),
                                                   TALVENOR_HANDLER_SOCKET_FD);
  error = error ? error
                : posix_spawn_file_actions_adddup2(&actions, theirsCopy.get(),
                                                   TALVENOR_HANDLER_REPORT_FD);
  error = error ? error
                : posix_spawn_file_actions_adddup2(&actions, sharedCopy.get(),
                                                   TALVENOR_HANDLER_SHARED_FD);
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  error = error ? error : posix_spawnattr_setsigmask(&attributes, &none);
  error = error ? error : posix_spawnattr_setsigdefault(&attributes, &all);
  error = error ? error : posix_spawnattr_setpgroup(&attributes, 0);
  error =
      error ? error
            : posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                                        POSIX_SPAWN_SETPGROUP);
  pid_t pid = -1;
  if (error == 0) {
    std::vector<char*> environment = handlerEnvironment();
    error = posix_spawn(&pid, executableText.c_str(), &actions, &attributes, argv.data(),
                        environment.data());
  }
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  // Only the handler process holds its ends now: the control socket ends when it exits.
  for (Descriptor* mine : {&theirs, &theirsCopy, &listenerCopy, &listener, &shared, &sharedCopy}) {
    close(mine->release());
  }
  if (error != 0) {
    errno = error;
    return std::nullopt;
  }
  RunHandlerProcess process(pid, control.release(), family.release(), socketFile.release());
  process.familyInode_ = familyStatus.st_ino;
  // The handler process reads the same setting from the environment it was given.
  process.captureBound_ = captureBound();
  // "ready" once it has opened the extension and its symbolizer: a crash from the
  // program's first instruction on is then taken at once.
  const auto deadline = std::chrono::steady_clock::now() + kReadyLimit;
  std::string said;
  while (said.size() < 6 && said.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd ready{process.control_, POLLIN, 0};
    if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) == 0) {
      break;
    }
    char c = 0;
    const ssize_t got = read(process.control_, &c, 1);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      errno = ECHILD;
      return std::nullopt;  // it has gone: the destructor takes its status
    }
    said += c;
  }
  return process;
}

RunHandlerProcess::RunHandlerProcess(RunHandlerProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      control_(std::exchange(other.control_, -1)),
      family_(std::exchange(other.family_, -1)),
      familyInode_(other.familyInode_),
      socketPath_(std::move(other.socketPath_)),
      finished_(other.finished_),
      killed_(other.killed_),
      finishedAt_(other.finishedAt_),
      captureBound_(other.captureBound_) {
  other.socketPath_.clear();
}

RunHandlerProcess::~RunHandlerProcess() {
  if (pid_ < 0) {
    return;
  }
  finish();
  releaseFamilyEnd();
  if (control_ >= 0) {
    close(control_);
  }
  for (;;) {
    const pid_t ended = waitpid(pid_, nullptr, WNOHANG);
    if (ended == pid_ || (ended < 0 && errno != EINTR)) {
      break;
    }
    if (ended == 0 && millisecondsLeft() == 0) {
      endOverdue();
      while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    poll(nullptr, 0, std::clamp(millisecondsLeft(), 0, 20));
  }
  removeSocketFile(socketPath_);
}

std::vector<std::string> RunHandlerProcess::environmentEntries() const {
  return {std::string(TALVENOR_HANDLER_FD_VARIABLE) + "=" + std::to_string(family_) + ":" +
              std::to_string(familyInode_) + ":" + std::to_string(pid_),
          std::string(TALVENOR_HANDLER_SOCKET_VARIABLE) + "=" + socketPath_.native()};
}

void RunHandlerProcess::releaseFamilyEnd() {
  if (family_ >= 0) {
    close(family_);
    family_ = -1;
  }
}

void RunHandlerProcess::finish() {
  if (!finished_) {
    if (control_ >= 0) {
      shutdown(control_, SHUT_WR);
    }
    finishedAt_ = std::chrono::steady_clock::now();
  }
  finished_ = true;
}

int RunHandlerProcess::millisecondsLeft() const {
  if (!finished_ || killed_) {
    return -1;  // once killed, its end comes at once
  }
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(
      finishedAt_ + captureBound_ + kEndMargin - std::chrono::steady_clock::now());
  return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

void RunHandlerProcess::endOverdue() {
  // Not waited for yet, so its pid is still its own.
  if (pid_ < 0 || killed_ || millisecondsLeft() != 0) {
    return;
  }
  killed_ = ::kill(pid_, SIGKILL) == 0;
  if (killed_) {
    std::fprintf(stderr,
                 "talvenor: the handler process (pid %d) had not ended %lld s after the run "
                 "(stopped or hung): it was ended\n",
                 static_cast<int>(pid_),
                 static_cast<long long>((captureBound_ + kEndMargin).count()));
  }
}

}  // namespace talvenor::live
