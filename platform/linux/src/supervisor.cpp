#include "talvenor/linux/supervisor.h"

#include <pthread.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <thread>

#include "capture_heap.h"
#include "live_crashed_process.h"
#include "live_task.h"
#include "proc_files.h"
#include "talvenor/linux/crash_signal.h"

namespace talvenor::live {
namespace {

constexpr std::array kCrashSignals = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGABRT, SIGSYS};
constexpr std::array kForwardedSignals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr long kTraceOptions =
    PTRACE_O_TRACECLONE | PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK | PTRACE_O_TRACEEXEC;

// The program's process id, for the forwarding handler (signal handlers see only globals).
volatile sig_atomic_t gProgram = 0;

void forwardSignal(int signal, siginfo_t* info, void*) {
  // A terminal's signals reach the whole foreground process group, the program included;
  // only signals sent by another process are passed on, so none arrives twice.
  if (gProgram > 0 && info != nullptr && info->si_code <= 0) {
    kill(static_cast<pid_t>(gProgram), signal);
  }
}

bool isCrashSignal(int signal) {
  for (int crash : kCrashSignals) {
    if (crash == signal) {
      return true;
    }
  }
  return false;
}

bool isStopSignal(int signal) {
  return signal == SIGSTOP || signal == SIGTSTP || signal == SIGTTIN || signal == SIGTTOU;
}

void resume(pid_t tid, int signal) {
  ptrace(PTRACE_CONT, tid, nullptr, reinterpret_cast<void*>(static_cast<long>(signal)));
}

// True while the thread is held in a ptrace stop: ptrace refuses a thread that has left
// it, and nothing but SIGKILL takes a thread out of a stop the supervisor holds.
bool stillHeld(pid_t tid) {
  siginfo_t info{};
  return ptrace(PTRACE_GETSIGINFO, tid, nullptr, &info) == 0;
}

// One wait status of a traced thread.
struct Event {
  pid_t tid = 0;
  int status = 0;
};

// Wait statuses taken while a crash was captured that are not the capture's own: the
// main loop handles them afterwards, in order.
using Deferred = std::deque<Event>;

// Idle polls between two looks at whether an awaited thread has ended meanwhile.
constexpr int kIdlePollsPerSweep = 20;
constexpr auto kIdlePoll = std::chrono::microseconds(100);

// Collects the stops of the threads of `pid` asked to stop by PTRACE_INTERRUPT, with the
// signal each was about to take (kept, to be delivered when it resumes). Every other
// status that comes meanwhile (other processes, new threads, ended threads) is deferred
// to the main loop. A thread that ends instead of stopping is dropped: killed threads
// report their end, but an ended main thread is not reported while others live, and
// waiting for it would never return, so ended threads are also looked for in /proc.
std::map<pid_t, int> awaitStops(pid_t pid, std::set<pid_t> awaited, Deferred& deferred) {
  std::map<pid_t, int> stopped;
  int idlePolls = 0;
  while (!awaited.empty()) {
    int status = 0;
    const pid_t got = waitpid(-1, &status, __WALL | WNOHANG);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;  // no tracee left
    }
    if (got == 0) {
      if (++idlePolls % kIdlePollsPerSweep == 0) {
        std::erase_if(awaited, [pid](pid_t tid) {
          const std::optional<char> state = proc::threadState(pid, tid);
          return !state || proc::hasEnded(*state);
        });
      }
      std::this_thread::sleep_for(kIdlePoll);
      continue;
    }
    idlePolls = 0;
    const bool wasAwaited = awaited.erase(got) > 0;
    if (wasAwaited && WIFSTOPPED(status)) {
      const int event = status >> 16;
      stopped[got] = event == 0 ? WSTOPSIG(status) : 0;  // a signal-delivery-stop
      continue;
    }
    deferred.push_back({got, status});
  }
  return stopped;
}

// Stops every other thread of the crashing process, reads what the extension needs,
// hands it over, and lets every thread go again; the crashing thread with its signal.
void capture(pid_t pid, pid_t crashingTid, int signal, const CrashHandler& onCrash,
             Deferred& deferred) {
  const CaptureHeap heap;
  siginfo_t info{};
  info.si_signo = signal;
  ptrace(PTRACE_GETSIGINFO, crashingTid, nullptr, &info);
  const CrashSignal crashSignal = crashSignalOf(info);
  const CrashReason reason = crashReasonFor(crashSignal);

  // All threads are asked first and their stops collected after, so that a process of
  // many threads is stopped in about the time of one.
  std::set<pid_t> asked;
  for (pid_t tid : proc::threadIds(pid)) {
    const std::optional<char> state = proc::threadState(pid, tid);
    if (tid == crashingTid || !state || proc::hasEnded(*state)) {
      continue;
    }
    if (ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr) == 0) {
      asked.insert(tid);
    }
  }
  // Other threads and the signal each will take on resuming.
  const std::map<pid_t, int> stopped = awaitStops(pid, std::move(asked), deferred);

  // The crashing thread first, then the others in /proc order: a report keeps only so
  // many threads, and the one that crashed must be among them.
  std::vector<pid_t> order{crashingTid};
  for (pid_t tid : proc::threadIds(pid)) {
    if (stopped.contains(tid)) {
      order.push_back(tid);
    }
  }
  std::vector<StoppedThread> threads;
  for (pid_t tid : order) {
    StoppedThread thread;
    thread.tid = tid;
    thread.name = proc::threadName(pid, tid);
    thread.registers = readRegisters(tid);
    if (tid == crashingTid) {
      thread.exceptionState = {crashSignal.faultAddress.value_or(0), 0,
                               static_cast<std::uint32_t>(reason.exception)};
    }
    threads.push_back(std::move(thread));
  }

  try {
    auto process = makeLiveCrashedProcess(pid, reason, std::move(threads));
    // A program killed while it was being stopped and read leaves fragments (threads
    // without registers, no images): no report is better than one that looks whole and
    // is not. Killed later, while the report is made, it leaves a whole snapshot of
    // registers and images; only stacks read after the kill come out shorter.
    if (stillHeld(crashingTid)) {
      onCrash(std::move(process));
    } else {
      std::fprintf(stderr, "talvenor: the program was killed before its crash was captured\n");
    }
  } catch (...) {
    // Whatever went wrong, the program still gets its signal below.
  }
  for (const auto& [tid, pending] : stopped) {
    resume(tid, pending);
  }
  resume(crashingTid, signal);
}

// The forwarded signals' actions and the signal mask as they were before the supervisor
// changed them: the program starts with these, as it would without the supervisor (a
// signal ignored under nohup stays ignored).
struct SignalSettings {
  std::array<struct sigaction, kForwardedSignals.size()> actions{};
  sigset_t mask{};
};

// Starts the program stopped at a pipe until the supervisor has seized it, so that
// nothing it does escapes the supervisor.
pid_t startProgram(const std::vector<std::string>& argv, const SignalSettings& original) {
  int gate[2];
  if (pipe2(gate, O_CLOEXEC) != 0) {
    return -1;
  }
  const pid_t child = fork();
  if (child < 0) {
    close(gate[0]);
    close(gate[1]);
    return -1;
  }
  if (child == 0) {
    for (std::size_t i = 0; i < kForwardedSignals.size(); ++i) {
      sigaction(kForwardedSignals[i], &original.actions[i], nullptr);
    }
    sigprocmask(SIG_SETMASK, &original.mask, nullptr);
    close(gate[1]);
    char ready = 0;
    while (read(gate[0], &ready, 1) < 0 && errno == EINTR) {
    }
    std::vector<char*> arguments;
    for (const std::string& argument : argv) {
      arguments.push_back(const_cast<char*>(argument.c_str()));
    }
    arguments.push_back(nullptr);
    execvp(arguments[0], arguments.data());
    std::fprintf(stderr, "talvenor: could not run %s: %s\n", arguments[0], std::strerror(errno));
    _exit(127);
  }
  close(gate[0]);
  const bool seized =
      ptrace(PTRACE_SEIZE, child, nullptr, reinterpret_cast<void*>(kTraceOptions)) == 0;
  if (!seized) {
    std::fprintf(stderr, "talvenor: could not trace the program: %s\n", std::strerror(errno));
  }
  close(gate[1]);  // the program runs on, traced or not
  return child;
}

}  // namespace

int runSupervised(const std::vector<std::string>& argv, const CrashHandler& onCrash) {
  if (argv.empty()) {
    return 127;
  }
  // The forwarding is in place before the program starts, and forwarded signals wait
  // until it has started: one that came in between would otherwise end the supervisor
  // and leave the program running untraced.
  sigset_t forwarded;
  sigemptyset(&forwarded);
  for (int signal : kForwardedSignals) {
    sigaddset(&forwarded, signal);
  }
  SignalSettings original;
  pthread_sigmask(SIG_BLOCK, &forwarded, &original.mask);
  struct sigaction forwarding {};
  forwarding.sa_sigaction = forwardSignal;
  forwarding.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&forwarding.sa_mask);
  for (std::size_t i = 0; i < kForwardedSignals.size(); ++i) {
    sigaction(kForwardedSignals[i], &forwarding, &original.actions[i]);
  }
  const auto restoreSignals = [&original] {
    gProgram = 0;
    for (std::size_t i = 0; i < kForwardedSignals.size(); ++i) {
      sigaction(kForwardedSignals[i], &original.actions[i], nullptr);
    }
    pthread_sigmask(SIG_SETMASK, &original.mask, nullptr);
  };

  const pid_t program = startProgram(argv, original);
  if (program < 0) {
    const int error = errno;
    restoreSignals();
    std::fprintf(stderr, "talvenor: could not start %s: %s\n", argv[0].c_str(),
                 std::strerror(error));
    return 127;
  }
  gProgram = program;
  pthread_sigmask(SIG_SETMASK, &original.mask, nullptr);

  std::set<pid_t> captured;  // processes already reported: one report per crash
  Deferred deferred;
  int programStatus = 127;
  for (;;) {
    int status = 0;
    pid_t tid = 0;
    if (!deferred.empty()) {
      tid = deferred.front().tid;
      status = deferred.front().status;
      deferred.pop_front();
    } else {
      tid = waitpid(-1, &status, __WALL);
      if (tid < 0) {
        if (errno == EINTR) {
          continue;
        }
        break;  // no tracee left
      }
    }
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
      if (tid == program) {
        programStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      continue;
    }
    if (!WIFSTOPPED(status)) {
      continue;
    }
    const int signal = WSTOPSIG(status);
    const int event = status >> 16;
    if (event == PTRACE_EVENT_STOP) {
      // A seized thread reports its part in a group-stop with the stopping signal; every
      // other such stop (a new thread or process, an interrupt, the end of a group-stop)
      // with SIGTRAP. The siginfo does not tell them apart: the kernel makes one up for
      // each of them.
      if (isStopSignal(signal)) {
        ptrace(PTRACE_LISTEN, tid, nullptr, nullptr);  // stay stopped, as without us
      } else {
        resume(tid, 0);
      }
      continue;
    }
    if (event != 0) {
      if (event == PTRACE_EVENT_EXEC) {
        if (auto pid = proc::threadGroupOf(tid)) {
          captured.erase(*pid);  // a new program in that process
        }
      }
      resume(tid, 0);
      continue;
    }
    // A signal is about to be delivered.
    if (isCrashSignal(signal)) {
      const pid_t pid = proc::threadGroupOf(tid).value_or(tid);
      if (!captured.contains(pid) && proc::hasDefaultDisposition(pid, signal)) {
        captured.insert(pid);
        capture(pid, tid, signal, onCrash, deferred);
        continue;
      }
    }
    resume(tid, signal);
  }

  restoreSignals();
  return programStatus;
}

}  // namespace talvenor::live
