#include "talvenor/linux/supervisor.h"

#include <linux/audit.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string_view>

#include "crash_capture.h"
#include "live_task.h"
#include "proc_files.h"
#include "supervisor_settings.h"
#include "talvenor/crashhandler/protocol.h"
#include "talvenor/linux/crash_handler_service.h"
#include "thread_stops.h"

namespace talvenor::live {
namespace {

constexpr std::array kCrashSignals = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGABRT, SIGSYS};
constexpr std::array kForwardedSignals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
// The exit event too: a process the kernel ends with a crash signal no one can stop at
// (its own seccomp filter's kill) is read at its last stop on the way out.
constexpr long kTraceOptions = PTRACE_O_TRACECLONE | PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK |
                               PTRACE_O_TRACEEXEC | PTRACE_O_TRACEEXIT;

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

// True when the thread runs the faulting instruction again once it is resumed without the
// signal: a fault the kernel raised for an instruction.
bool faultsAgain(int signal, const siginfo_t& info) {
  if (info.si_code <= 0) {
    return false;
  }
  return signal == SIGSEGV || signal == SIGILL || signal == SIGFPE ||
         (signal == SIGBUS && info.si_code != BUS_MCEERR_AO);
}

// Stops every other thread of the crashing process before anything is read (each moment
// one runs on after the fault is one it would not have had), reads what the extension
// needs, hands it over, and lets the crashing thread take its signal before any other runs.
// Returns true when the crashing thread was let go (detached) rather than resumed.
bool capture(pid_t pid, pid_t crashingTid, int signal, const CrashHandler& onCrash,
             OtherStatuses& others) {
  const ThreadStops stops = stopThreads(pid, crashingTid, others);
  CrashingThread crashing;
  crashing.tid = crashingTid;
  crashing.info.si_signo = signal;
  ptrace(PTRACE_GETSIGINFO, crashingTid, nullptr, &crashing.info);
  crashing.registers = readRegisters(crashingTid);
  crashing.floatingPoint = readFloatingPoint(crashingTid);
  const AfterRelease after = reportCrash(pid, crashing, stops.threads, stops.held, onCrash);
  const std::optional<proc::ProcessStatus> status = proc::processStatus(pid);
  if (!status || !status->isNamespaceInit()) {
    deliverCrash(crashingTid, signal, stops.held);
    afterRelease(after);
    return false;
  }
  // The init of a pid namespace takes no signal it has no handler for while it is traced:
  // the one delivered would be dropped. Untraced, a fault comes again and the kernel forces
  // its signal on it, which ends it as it would have ended alone (a signal that does not
  // come again is delivered as ever). The other threads stay stopped until it has died.
  ptrace(PTRACE_DETACH, crashingTid, nullptr,
         reinterpret_cast<void*>(
             static_cast<std::uintptr_t>(faultsAgain(signal, crashing.info) ? 0 : signal)));
  for (const auto& [tid, pending] : awaitRelease(stops.held)) {
    resume(tid, pending);
  }
  afterRelease(after);
  return true;
}

// What the kernel would have said of a signal it forced on a process with no stop on the way,
// made up from the thread's registers at its exit: a seccomp filter's kill, at the call it
// refused, or else the kernel's own doing.
siginfo_t forcedSignalInfo(int signal, const std::optional<SavedRegisters>& registers) {
  siginfo_t info{};
  info.si_signo = signal;
  info.si_code = SI_KERNEL;
#if defined(__x86_64__)
  if (signal == SIGSYS) {
    info.si_code = 1;  // SYS_SECCOMP
    if (registers) {
      info.si_call_addr = reinterpret_cast<void*>(registers->machine.rip);
      info.si_syscall = static_cast<int>(registers->machine.orig_rax);
      info.si_arch = AUDIT_ARCH_X86_64;
    }
  }
#endif
  return info;
}

// Reads a process that is ending of crash signal `signal` without having stopped for it:
// `exiting` is held at its exit event, which comes before its memory is let go. The other
// threads are being killed: those that stop at their own exit events are read there too,
// and any that do not are named without stacks. Then every thread held goes on with its
// end; none of them can run code of the program again.
void captureExiting(pid_t pid, pid_t exiting, int signal, const CrashHandler& onCrash,
                    OtherStatuses& others) {
  const ThreadStops stops = stopThreads(pid, exiting, others);
  CrashingThread crashing;
  crashing.tid = exiting;
  crashing.registers = readRegisters(exiting);
  crashing.floatingPoint = readFloatingPoint(exiting);
  crashing.info = forcedSignalInfo(signal, crashing.registers);
  const AfterRelease after = reportCrash(pid, crashing, stops.threads, stops.held, onCrash);
  resume(exiting, 0);
  for (const auto& [tid, pending] : stops.held) {
    resume(tid, pending);
  }
  afterRelease(after);
}

// The forwarded signals' actions and the signal mask as they were before the supervisor
// changed them: the program starts with these, as it would without the supervisor (a
// signal ignored under nohup stays ignored).
struct SignalSettings {
  std::array<struct sigaction, kForwardedSignals.size()> actions{};
  sigset_t mask{};
};

// How the program is started.
struct Launch {
  bool trace = true;
  // The program's environment, NAME=VALUE each; empty: this process's own.
  std::vector<std::string> environment;
  // Descriptors the program inherits, though this process holds them close-on-exec.
  std::vector<int> inherited;
};

// Starts the program, held at a pipe until the supervisor has seized it (when it traces
// it), so that nothing it does escapes the supervisor.
pid_t startProgram(const std::vector<std::string>& argv, const SignalSettings& original,
                   const SupervisorSettings& settings, const Launch& launch) {
  // Made before fork: the child may only make async-signal-safe calls.
  std::vector<char*> arguments;
  for (const std::string& argument : argv) {
    arguments.push_back(const_cast<char*>(argument.c_str()));
  }
  arguments.push_back(nullptr);
  std::vector<char*> environment;
  for (const std::string& entry : launch.environment) {
    environment.push_back(const_cast<char*>(entry.c_str()));
  }
  environment.push_back(nullptr);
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
    for (const int fd : launch.inherited) {
      fcntl(fd, F_SETFD, 0);
    }
    close(gate[1]);
    char ready = 0;
    while (read(gate[0], &ready, 1) < 0 && errno == EINTR) {
    }
    if (launch.environment.empty()) {
      execvp(arguments[0], arguments.data());
    } else {
      execvpe(arguments[0], arguments.data(), environment.data());
    }
    std::fprintf(stderr, "talvenor: could not run %s: %s\n", arguments[0], std::strerror(errno));
    _exit(127);
  }
  close(gate[0]);
  if (launch.trace &&
      ptrace(PTRACE_SEIZE, child, nullptr, reinterpret_cast<void*>(kTraceOptions)) != 0) {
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

  // Returns the program's status once the last traced process is gone. Untraced children
  // of this process (the symbolizer's servers) outlive it and are not waited for.
  int serve() {
    for (;;) {
      if (live_.empty() && others_.empty()) {
        break;
      }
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
    // A new thread or process may be heard from, even end, before its parent's event that
    // names it: that event must not then count it as live again.
    if (!live_.contains(tid)) {
      heardBeforeNamed_.insert(tid);
    }
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
      live_.erase(tid);
      listening_.erase(tid);
      crashed_.erase(tid);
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
      if (event == PTRACE_EVENT_FORK || event == PTRACE_EVENT_VFORK ||
          event == PTRACE_EVENT_CLONE) {
        // Traced from now on, though its first stop may come after its parent has ended.
        unsigned long started = 0;
        if (ptrace(PTRACE_GETEVENTMSG, tid, nullptr, &started) == 0 && started != 0 &&
            heardBeforeNamed_.erase(static_cast<pid_t>(started)) == 0) {
          live_.insert(static_cast<pid_t>(started));
        }
      } else if (event == PTRACE_EVENT_EXEC) {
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
      } else if (event == PTRACE_EVENT_EXIT && captureAtExit(tid)) {
        return;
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
        crashed_.insert(tid);
        if (capture(action.pid, tid, signal, onCrash_, others_)) {
          crashed_.erase(tid);
          live_.erase(tid);  // its end is its parent's to hear of now
        }
        return;
      }
      if (action.isDefault && crashed_.contains(tid)) {
        // The thread was given its crash signal and is back with it: the kernel dropped it.
        // The init of a pid namespace takes no signal it has no handler for while it is
        // traced; untraced, its fault comes again and ends it, as it would alone.
        crashed_.erase(tid);
        live_.erase(tid);
        listening_.erase(tid);
        ptrace(PTRACE_DETACH, tid, nullptr, nullptr);
        return;
      }
    }
    resume(tid, signal);
  }

  // A thread at its exit event, ending of a crash signal no stop came for: its process is
  // captured there, once. False for any other end.
  bool captureAtExit(pid_t tid) {
    unsigned long code = 0;
    if (ptrace(PTRACE_GETEVENTMSG, tid, nullptr, &code) != 0) {
      return false;
    }
    const int status = static_cast<int>(code);
    if (!WIFSIGNALED(status) || !isCrashSignal(WTERMSIG(status))) {
      return false;
    }
    const std::optional<pid_t> pid = proc::threadGroupOf(tid);
    if (!pid || captured_.contains(*pid)) {
      return false;
    }
    captured_.insert(*pid);
    captureExiting(*pid, tid, WTERMSIG(status), onCrash_, others_);
    return true;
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
  std::set<pid_t> live_;              // every thread traced that has not ended, as far as seen
  std::set<pid_t> listening_;         // those held in a job-control stop
  std::set<pid_t> captured_;          // processes already reported: one report per crash
  std::set<pid_t> crashed_;           // the threads given their crash signal
  std::set<pid_t> heardBeforeNamed_;  // ids heard from before any event named them
  OtherStatuses others_;              // statuses taken during a capture, handled in order after it
};

// Runs the program as `launch` says, with the supervisor's settings and signal forwarding
// in place while it runs; `serve` waits for it and returns its status, calling the
// function it is given once the program has ended.
int runProgram(const std::vector<std::string>& argv, const Launch& launch,
               const std::function<int(pid_t, std::function<void()>)>& serve) {
  if (argv.empty()) {
    return 127;
  }
  const SupervisorSettings settings;
  // The forwarding is in place before the program starts, and forwarded signals wait
  // until it has started: one that came in between would otherwise end the supervisor
  // and leave the program running on its own.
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

  const pid_t program = startProgram(argv, original, settings, launch);
  if (program < 0) {
    const int error = errno;
    restoreSignals();
    std::fprintf(stderr, "talvenor: could not start %s: %s\n", argv[0].c_str(),
                 std::strerror(error));
    return 127;
  }
  gProgram = program;
  pthread_sigmask(SIG_SETMASK, &original.mask, nullptr);

  const int status = serve(program, restoreSignals);
  restoreSignals();
  return status;
}

int shellStatus(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// True when nothing more can come through the report pipe of this inode: every process
// still holding it but this one and the crash handler's own is stopped by job control (a
// vfork child that stopped itself under a parent that crashed). Such a process runs no code
// until someone continues it, and waiting for it would hold `talvenor run` for good.
bool onlyStoppedHolders(std::uint64_t inode, const std::filesystem::path& handler) {
  std::error_code error;
  const std::filesystem::path handlerFile = std::filesystem::canonical(handler, error);
  for (pid_t pid : proc::processesHoldingPipe(inode)) {
    if (pid == getpid()) {
      continue;
    }
    const std::optional<std::string> executable = proc::executablePath(pid);
    if (executable && !handlerFile.empty() && *executable == handlerFile.native()) {
      continue;  // serves the others; ends with them
    }
    if (proc::threadState(pid, pid) != 'T') {
      return false;
    }
  }
  return true;
}

// Reads what came on a descriptor of report lines, passing on each whole line; false at
// its end.
bool readReportLines(int fd, std::string& pending,
                     const std::function<void(const std::string&)>& onReport) {
  char buffer[4096];
  ssize_t got;
  do {
    got = read(fd, buffer, sizeof buffer);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) {
    return false;
  }
  pending.append(buffer, static_cast<std::size_t>(got));
  for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
    onReport(pending.substr(0, end));
    pending.erase(0, end + 1);
  }
  return true;
}

// Waits for the untraced program's end and for the end of the report pipe, passing on
// each line read from it and from the run's handler process, which is then told the run
// is over and waited for.
int awaitProgramAndReports(pid_t program, int reports, std::uint64_t inode,
                           const std::filesystem::path& handler, RunHandlerProcess* runHandler,
                           const std::function<void()>& onProgramEnd,
                           const std::function<void(const std::string&)>& onReport) {
  // Once the program has ended, who holds the pipe is looked at between reads.
  constexpr int kHolderPoll = 250;
  int programFd = static_cast<int>(syscall(SYS_pidfd_open, program, 0));
  std::optional<int> status;
  bool reportsEnded = false;
  bool handlerEnded = runHandler == nullptr;
  std::string pending;
  std::string handlerPending;
  while (!status || !reportsEnded || !handlerEnded) {
    if (status && reportsEnded && runHandler != nullptr) {
      runHandler->finish();  // nothing of the run is left to crash
    }
    std::array<pollfd, 3> ready{{{reportsEnded ? -1 : reports, POLLIN, 0},
                                 {programFd, POLLIN, 0},
                                 {handlerEnded ? -1 : runHandler->reports(), POLLIN, 0}}};
    // Without a pidfd the program's end is looked for between reads. Once the run is over,
    // the handler process is waited for within its bound.
    const int timeout = status && !reportsEnded ? kHolderPoll
                        : status                ? runHandler->millisecondsLeft()
                        : programFd >= 0        ? -1
                                                : 20;
    const int polled = poll(ready.data(), ready.size(), timeout);
    if (polled < 0 && errno != EINTR) {
      break;
    }
    if (polled == 0 && status && reportsEnded) {
      runHandler->endOverdue();  // its end of the reports comes with its own
    }
    if (polled == 0 && status && !reportsEnded && onlyStoppedHolders(inode, handler)) {
      reportsEnded = true;
      continue;
    }
    if (!status) {
      int raw = 0;
      const pid_t ended = waitpid(program, &raw, WNOHANG);
      if (ended == program) {
        status = shellStatus(raw);
        onProgramEnd();
      } else if (ended < 0 && errno != EINTR) {
        status = 127;
      }
      if (status && programFd >= 0) {
        close(programFd);
        programFd = -1;
      }
    }
    if (!reportsEnded && (ready[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      reportsEnded = !readReportLines(reports, pending, onReport);
    }
    if (!handlerEnded && (ready[2].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      handlerEnded = !readReportLines(runHandler->reports(), handlerPending, onReport);
    }
  }
  if (programFd >= 0) {
    close(programFd);
  }
  return status.value_or(127);
}

}  // namespace

int runSupervised(const std::vector<std::string>& argv, const CrashHandler& onCrash) {
  return runProgram(argv, Launch{}, [&](pid_t program, std::function<void()> onProgramEnd) {
    return Supervisor(program, onCrash, std::move(onProgramEnd)).serve();
  });
}

int runWithCrashHandler(const std::vector<std::string>& argv, std::vector<std::string> environment,
                        RunHandlerProcess* handler,
                        const std::function<void(const std::string&)>& onReport) {
  int reports[2];
  if (pipe2(reports, O_CLOEXEC) != 0) {
    std::fprintf(stderr, "talvenor: could not start %s: %s\n", argv.empty() ? "" : argv[0].c_str(),
                 std::strerror(errno));
    return 127;
  }
  // A closed standard descriptor is the program's to keep closed, not the pipe's to take.
  for (int& end : reports) {
    if (end <= STDERR_FILENO) {
      const int moved = fcntl(end, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
      if (moved >= 0) {
        close(end);
        end = moved;
      }
    }
  }
  struct stat pipeStatus {};
  fstat(reports[1], &pipeStatus);
  Launch launch{.trace = false, .environment = {}, .inherited = {reports[1]}};
  if (handler != nullptr && handler->familyEnd() >= 0) {
    launch.inherited.push_back(handler->familyEnd());
  }
  const std::string reportPipe = std::string(TALVENOR_REPORT_PIPE_VARIABLE) + "=" +
                                 std::to_string(reports[1]) + ":" +
                                 std::to_string(pipeStatus.st_ino);
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text = *entry;
    const std::string_view name = text.substr(0, text.find('='));
    const bool replaced = std::any_of(environment.begin(), environment.end(), [&](auto& mine) {
      return std::string_view(mine).substr(0, mine.find('=')) == name;
    });
    if (!replaced && name != TALVENOR_REPORT_PIPE_VARIABLE) {
      launch.environment.emplace_back(text);
    }
  }
  std::filesystem::path handlerFile;
  for (const std::string& entry : environment) {
    if (entry.starts_with(std::string(TALVENOR_HANDLER_VARIABLE) + "=")) {
      handlerFile = entry.substr(std::string_view(TALVENOR_HANDLER_VARIABLE).size() + 1);
    }
  }
  launch.environment.insert(launch.environment.end(), environment.begin(), environment.end());
  launch.environment.push_back(reportPipe);
  const int status =
      runProgram(argv, launch, [&](pid_t program, std::function<void()> onProgramEnd) {
        close(reports[1]);  // only the program and what it starts hold it now
        reports[1] = -1;
        if (handler != nullptr) {
          handler->releaseFamilyEnd();  // and so with the handler process's socket pair
        }
        return awaitProgramAndReports(program, reports[0], pipeStatus.st_ino, handlerFile, handler,
                                      onProgramEnd, onReport);
      });
  for (int fd : reports) {
    if (fd >= 0) {
      close(fd);
    }
  }
  return status;
}

}  // namespace talvenor::live
