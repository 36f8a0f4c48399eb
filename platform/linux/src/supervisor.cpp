#include "talvenor/linux/supervisor.h"

#include <pthread.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <set>

#include "crash_capture.h"
#include "live_task.h"
#include "proc_files.h"
#include "supervisor_settings.h"
#include "thread_stops.h"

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

// Stops every other thread of the crashing process before anything is read (each moment
// one runs on after the fault is one it would not have had), reads what the extension
// needs, hands it over, and lets the crashing thread take its signal before any other runs.
void capture(pid_t pid, pid_t crashingTid, int signal, const CrashHandler& onCrash,
             OtherStatuses& others) {
  const ThreadStops stops = stopThreads(pid, crashingTid, others);
  CrashingThread crashing;
  crashing.tid = crashingTid;
  crashing.info.si_signo = signal;
  ptrace(PTRACE_GETSIGINFO, crashingTid, nullptr, &crashing.info);
  crashing.registers = readRegisters(crashingTid);
  reportCrash(pid, crashing, stops.threads, stops.held, onCrash);
  deliverCrash(crashingTid, signal, stops.held);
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
pid_t startProgram(const std::vector<std::string>& argv, const SignalSettings& original,
                   const SupervisorSettings& settings) {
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
    settings.restoreForProgram();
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

bool isGroupStop(int status) {
  return WIFSTOPPED(status) && (status >> 16) == PTRACE_EVENT_STOP &&
         isStopSignal(WSTOPSIG(status));
}

// Follows the program and every process it starts, until none is left.
class Supervisor {
 public:
  Supervisor(pid_t program, const CrashHandler& onCrash, std::function<void()> onProgramEnd)
      : program_(program), onCrash_(onCrash), onProgramEnd_(std::move(onProgramEnd)) {
    live_.insert(program);
  }

  // Returns the program's status once the last traced process is gone.
  int serve() {
    for (;;) {
      if (others_.empty() && programStatus_ && !live_.empty() &&
          listening_.size() == live_.size()) {
        releaseStopped();
        continue;
      }
      WaitStatus next;
      if (!others_.empty()) {
        next = others_.front();
        others_.pop_front();
      } else {
        next.tid = waitpid(-1, &next.status, __WALL);
        if (next.tid < 0) {
          if (errno == EINTR) {
            continue;
          }
          break;  // no tracee left
        }
      }
      handle(next.tid, next.status);
    }
    return programStatus_.value_or(127);
  }

 private:
  void handle(pid_t tid, int status) {
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
      live_.erase(tid);
      listening_.erase(tid);
      // A process ends with the status of its main thread, the last of its threads to be
      // reported; its pid may then be taken by a new process, with crashes of its own.
      captured_.erase(tid);
      if (tid == program_) {
        programStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        onProgramEnd_();
      }
      return;
    }
    if (!WIFSTOPPED(status)) {
      return;
    }
    live_.insert(tid);
    listening_.erase(tid);
    const int signal = WSTOPSIG(status);
    const int event = status >> 16;
    if (event == PTRACE_EVENT_STOP) {
      // A seized thread reports its part in a group-stop with the stopping signal; every
      // other such stop (a new thread or process, an interrupt, the end of a group-stop)
      // with SIGTRAP. The siginfo does not tell them apart: the kernel makes one up for
      // each of them.
      if (isStopSignal(signal)) {
        ptrace(PTRACE_LISTEN, tid, nullptr, nullptr);  // stay stopped, as without us
        listening_.insert(tid);
      } else {
        resume(tid, 0);
      }
      return;
    }
    if (event != 0) {
      if (event == PTRACE_EVENT_EXEC) {
        // The thread that called exec goes on under the process's id; its own id ends
        // with no status of its own.
        unsigned long former = 0;
        if (ptrace(PTRACE_GETEVENTMSG, tid, nullptr, &former) == 0 &&
            static_cast<pid_t>(former) != tid) {
          live_.erase(static_cast<pid_t>(former));
          listening_.erase(static_cast<pid_t>(former));
        }
        if (auto pid = proc::threadGroupOf(tid)) {
          captured_.erase(*pid);  // a new program in that process
        }
      }
      resume(tid, 0);
      return;
    }
    // A signal is about to be delivered.
    if (isCrashSignal(signal)) {
      // Unreadable, the process is taken to be dying of it: a missed report is worse than
      // a report of a crash the program would have survived.
      const proc::SignalAction action =
          proc::signalAction(tid, signal).value_or(proc::SignalAction{tid, true});
      if (!captured_.contains(action.pid) && action.isDefault) {
        captured_.insert(action.pid);  // one report per crash, though more threads may fault
        capture(action.pid, tid, signal, onCrash_, others_);
        return;
      }
    }
    resume(tid, signal);
  }

  // Once the program has ended, processes left in a job-control stop (a vfork child that
  // stopped itself under a parent that crashed) are let go, still stopped: none of their
  // code runs until someone continues them, and serving them would keep the supervisor,
  // and whoever waits for it, waiting without end.
  void releaseStopped() {
    const std::vector<pid_t> tids(listening_.begin(), listening_.end());
    listening_.clear();
    for (const auto& [tid, status] : interruptThreads(tids, others_)) {
      if (isGroupStop(status)) {
        ptrace(PTRACE_DETACH, tid, nullptr, nullptr);  // the kernel keeps it stopped
        live_.erase(tid);
      } else {
        others_.push_back({tid, status});  // continued meanwhile: served as ever
      }
    }
  }

  pid_t program_;
  const CrashHandler& onCrash_;
  std::function<void()> onProgramEnd_;
  std::optional<int> programStatus_;
  std::set<pid_t> live_;       // every thread traced that has not ended, as far as seen
  std::set<pid_t> listening_;  // those held in a job-control stop
  std::set<pid_t> captured_;   // processes already reported: one report per crash
  OtherStatuses others_;       // statuses taken during a capture, handled in order after it
};

}  // namespace

int runSupervised(const std::vector<std::string>& argv, const CrashHandler& onCrash) {
  if (argv.empty()) {
    return 127;
  }
  const SupervisorSettings settings;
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
  // Once the program has ended there is nobody to forward to: the signals act on the
  // supervisor again as they did before.
  const auto restoreSignals = [&original] {
    gProgram = 0;
    for (std::size_t i = 0; i < kForwardedSignals.size(); ++i) {
      sigaction(kForwardedSignals[i], &original.actions[i], nullptr);
    }
    pthread_sigmask(SIG_SETMASK, &original.mask, nullptr);
  };

  const pid_t program = startProgram(argv, original, settings);
  if (program < 0) {
    const int error = errno;
    restoreSignals();
    std::fprintf(stderr, "talvenor: could not start %s: %s\n", argv[0].c_str(),
                 std::strerror(error));
    return 127;
  }
  gProgram = program;
  pthread_sigmask(SIG_SETMASK, &original.mask, nullptr);

  const int status = Supervisor(program, onCrash, restoreSignals).serve();
  restoreSignals();
  return status;
}

}  // namespace talvenor::live
