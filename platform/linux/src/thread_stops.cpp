#include "thread_stops.h"

#include <sched.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/user.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <set>
#include <thread>

#include "proc_files.h"

namespace talvenor::live {
namespace {

using Clock = std::chrono::steady_clock;

// A thread asked to stop stops as soon as the scheduler runs it: within a millisecond, tens
// of milliseconds on a loaded machine. When no awaited thread has stopped or ended for this
// long, those left are held in the kernel (a vfork waiting on a stopped child, a wait that
// signals do not break) and may never stop: they are given up on, and the capture goes on.
constexpr auto kStopQuiet = std::chrono::milliseconds(300);
// However steadily stops come in (thousands of threads on a loaded machine), the capture
// goes on after this: the program is stopped, and its crash is waiting.
constexpr auto kStopLimit = std::chrono::seconds(3);
// The kernel ends a process's other threads as soon as one of them takes a fatal signal,
// which needs the scheduler to run that thread once: within milliseconds, tens on a loaded
// machine. Threads still held after this long belong to a process that survived its
// signal, and are resumed; a longer bound would only hold such a rare process longer.
constexpr auto kDeathLimit = std::chrono::seconds(1);

// Idle polls between two looks at whether an awaited thread has ended meanwhile.
constexpr int kIdlePollsPerSweep = 20;
constexpr auto kIdlePoll = std::chrono::microseconds(100);
// What is awaited (threads entering their stops, a process dying) usually happens within a
// few milliseconds, as soon as the scheduler gets to it. For that long a wait gives the
// processor away and looks again; only then does it sleep between looks. A sleep of
// 100 microseconds can take milliseconds to end (an idle virtual processor is woken by its
// host), which would add that much to every capture.
constexpr auto kYieldingWait = std::chrono::milliseconds(10);

// Waits a little before the next look, from a wait that started at `start`.
void awaitNextLook(Clock::time_point start) {
  if (Clock::now() - start < kYieldingWait) {
    sched_yield();
  } else {
    std::this_thread::sleep_for(kIdlePoll);
  }
}

// True when the thread is gone or has ended: an ended thread never stops, and an ended
// main thread is not even reported while other threads live.
bool hasEnded(pid_t tid) {
  // /proc/TID/task/TID names the thread whatever its process.
  const std::optional<char> state = proc::threadState(tid, tid);
  return !state || proc::hasEnded(*state);
}

}  // namespace

void resume(pid_t tid, int signal) {
  ptrace(PTRACE_CONT, tid, nullptr, reinterpret_cast<void*>(static_cast<long>(signal)));
}

std::optional<FloatingPointState> readFloatingPoint(pid_t tid) {
#if defined(__x86_64__)
  // user_fpregs_struct is the FXSAVE area itself.
  static_assert(sizeof(user_fpregs_struct) == sizeof(FloatingPointState));
  user_fpregs_struct registers{};
  if (ptrace(PTRACE_GETFPREGS, tid, nullptr, &registers) != 0) {
    return std::nullopt;
  }
  FloatingPointState state;
  std::memcpy(state.data(), &registers, state.size());
  return state;
#else
  (void)tid;
  return std::nullopt;
#endif
}

bool isHeld(pid_t tid) {
  siginfo_t info{};
  return ptrace(PTRACE_GETSIGINFO, tid, nullptr, &info) == 0;
}

std::map<pid_t, int> interruptThreads(const std::vector<pid_t>& tids, OtherStatuses& others) {
  std::set<pid_t> awaited;
  for (pid_t tid : tids) {
    if (ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr) == 0) {
      awaited.insert(tid);
    }
  }
  std::map<pid_t, int> stopped;
  const Clock::time_point start = Clock::now();
  Clock::time_point lastSettled = start;
  int idlePolls = 0;
  while (!awaited.empty()) {
    int status = 0;
    // This thread's tracees only: another thread's are another capture's.
    const pid_t got = waitpid(-1, &status, __WALL | __WNOTHREAD | WNOHANG);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;  // no tracee left
    }
    if (got == 0) {
      const Clock::time_point now = Clock::now();
      if (now - lastSettled >= kStopQuiet || now - start >= kStopLimit) {
        break;
      }
      if (++idlePolls % kIdlePollsPerSweep == 0 && std::erase_if(awaited, hasEnded) > 0) {
        lastSettled = now;
      }
      awaitNextLook(start);
      continue;
    }
    idlePolls = 0;
    if (awaited.erase(got) > 0) {
      lastSettled = Clock::now();
      if (WIFSTOPPED(status)) {
        stopped[got] = status;
        continue;
      }
    }
    others.push_back({got, status});
  }
  return stopped;
}

ThreadStops stopThreads(pid_t pid, pid_t except, OtherStatuses& others) {
  std::vector<pid_t> tids = proc::threadIds(pid);
  std::erase(tids, except);
  const std::map<pid_t, int> statuses = interruptThreads(tids, others);
  ThreadStops stops;
  for (pid_t tid : tids) {
    if (const auto stop = statuses.find(tid); stop != statuses.end()) {
      const int status = stop->second;
      // A signal-delivery-stop keeps its signal; any other stop (the interrupt's own, an
      // event that came first) takes none.
      stops.held[tid] = (status >> 16) == 0 ? WSTOPSIG(status) : 0;
      stops.threads.push_back(tid);
    } else if (!hasEnded(tid)) {
      stops.threads.push_back(tid);  // running on, out of reach
    }
  }
  return stops;
}

ThreadStops seizeThreads(pid_t pid, OtherStatuses& others) {
  std::set<pid_t> asked;
  std::vector<pid_t> seized;
  std::map<pid_t, int> statuses;
  // Threads started while the first ones were being seized are found by the next listing;
  // once every listed thread is stopped no new one can start. A process that goes on
  // starting threads faster than they are seized is taken as far as the bound lets.
  const Clock::time_point start = Clock::now();
  for (;;) {
    std::vector<pid_t> fresh;
    for (pid_t tid : proc::threadIds(pid)) {
      if (asked.insert(tid).second && ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) == 0) {
        fresh.push_back(tid);
        seized.push_back(tid);
      }
    }
    if (fresh.empty()) {
      break;
    }
    statuses.merge(interruptThreads(fresh, others));
    if (Clock::now() - start >= kStopLimit) {
      break;
    }
  }
  ThreadStops stops;
  for (pid_t tid : proc::threadIds(pid)) {
    if (!asked.contains(tid)) {
      continue;
    }
    if (const auto stop = statuses.find(tid); stop != statuses.end()) {
      const int status = stop->second;
      stops.held[tid] = (status >> 16) == 0 ? WSTOPSIG(status) : 0;
    }
    stops.threads.push_back(tid);
  }
  stops.seized = std::move(seized);
  return stops;
}

namespace {

// At its exit event, where SIGKILL (its process dying) takes a thread of a tracer that asked
// for exit events.
bool isAtExitEvent(pid_t tid) {
  siginfo_t info{};
  return ptrace(PTRACE_GETSIGINFO, tid, nullptr, &info) == 0 && info.si_signo == SIGTRAP &&
         info.si_code == (SIGTRAP | (PTRACE_EVENT_EXIT << 8));
}

}  // namespace

std::map<pid_t, int> awaitRelease(const std::map<pid_t, int>& held) {
  std::map<pid_t, int> remaining = held;
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + kDeathLimit;
  for (;;) {
    // The threads leave their stops together, as their process dies: while the first one
    // left is still held, the others are not asked, which would cost a request per thread
    // and poll.
    while (!remaining.empty() && !isHeld(remaining.begin()->first)) {
      remaining.erase(remaining.begin());
    }
    if (remaining.empty()) {
      return remaining;
    }
    // A thread at its exit event has left its stop for its end, as the rest do: the
    // process is dying, and what is still held is the caller's to let end.
    if (Clock::now() >= deadline || isAtExitEvent(remaining.begin()->first)) {
      std::erase_if(remaining, [](const auto& thread) { return !isHeld(thread.first); });
      return remaining;
    }
    awaitNextLook(start);
  }
}

void releaseSeized(const std::vector<pid_t>& seized, const std::map<pid_t, int>& held) {
  std::vector<pid_t> traced;
  for (pid_t tid : seized) {
    const auto stop = held.find(tid);
    const long signal = stop != held.end() ? stop->second : 0;
    if (ptrace(PTRACE_DETACH, tid, nullptr, reinterpret_cast<void*>(signal)) != 0) {
      traced.push_back(tid);  // not in a stop: ending, or never stopped
    }
  }
  // A thread that ends while traced reports its end to this tracer, within milliseconds;
  // until its status is taken it holds its process's status from the parent.
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + kDeathLimit;
  while (!traced.empty() && Clock::now() < deadline) {
    std::erase_if(traced, [](pid_t tid) {
      int status = 0;
      const pid_t got = waitpid(tid, &status, __WALL | WNOHANG);
      return got == tid || (got < 0 && errno == ECHILD);
    });
    if (!traced.empty()) {
      awaitNextLook(start);
    }
  }
}

void deliverCrash(pid_t crashing, int signal, const std::map<pid_t, int>& held) {
  resume(crashing, signal);
  for (const auto& [tid, pending] : awaitRelease(held)) {
    resume(tid, pending);
  }
}

}  // namespace talvenor::live
