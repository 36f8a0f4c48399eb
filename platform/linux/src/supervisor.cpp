#include "talvenor/linux/supervisor.h"

#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>

#include "live_crashed_process.h"
#include "live_task.h"
#include "proc_files.h"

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

// Waits for one thread's stop after PTRACE_INTERRUPT. A signal it was about to take is
// kept, to be delivered when it resumes. False when the thread is gone.
bool awaitInterrupt(pid_t tid, int& pendingSignal) {
  for (;;) {
    int status = 0;
    const pid_t got = waitpid(tid, &status, __WALL);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
      return false;
    }
    if (!WIFSTOPPED(status)) {
      continue;
    }
    const int event = status >> 16;
    if (event == 0) {
      pendingSignal = WSTOPSIG(status);  // a signal-delivery-stop
    }
    return true;
  }
}

// Stops every other thread of the crashing process, reads what the extension needs,
// hands it over, and lets every thread go again; the crashing thread with its signal.
void capture(pid_t pid, pid_t crashingTid, int signal, const CrashHandler& onCrash) {
  siginfo_t info{};
  ptrace(PTRACE_GETSIGINFO, crashingTid, nullptr, &info);
  const bool hasAddress = signal == SIGSEGV || signal == SIGBUS || signal == SIGILL ||
                          signal == SIGFPE || signal == SIGTRAP;
  const std::uint64_t faultAddress =
      hasAddress ? static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(info.si_addr)) : 0;

  std::map<pid_t, int> stopped;  // other threads and the signal each will take on resuming
  for (pid_t tid : proc::threadIds(pid)) {
    if (tid == crashingTid || ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr) != 0) {
      continue;
    }
    int pending = 0;
    if (awaitInterrupt(tid, pending)) {
      stopped[tid] = pending;
    }
  }

  std::vector<StoppedThread> threads;
  for (pid_t tid : proc::threadIds(pid)) {
    if (tid != crashingTid && !stopped.contains(tid)) {
      continue;
    }
    StoppedThread thread;
    thread.tid = tid;
    thread.name = proc::threadName(pid, tid);
    thread.registers = readRegisters(tid);
    if (tid == crashingTid) {
      thread.exceptionState = {faultAddress, 0, exceptionFor(signal)};
    }
    threads.push_back(std::move(thread));
  }

  try {
    onCrash(makeLiveCrashedProcess(pid, crashReasonFor(signal, faultAddress), std::move(threads)));
  } catch (...) {
    // Whatever went wrong, the program still gets its signal below.
  }
  for (const auto& [tid, pending] : stopped) {
    resume(tid, pending);
  }
  resume(crashingTid, signal);
}

// Starts the program stopped at a pipe until the supervisor has seized it, so that
// nothing it does escapes the supervisor.
pid_t startProgram(const std::vector<std::string>& argv) {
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
  const pid_t program = startProgram(argv);
  if (program < 0) {
    std::fprintf(stderr, "talvenor: could not start %s: %s\n", argv[0].c_str(),
                 std::strerror(errno));
    return 127;
  }
  gProgram = program;
  struct sigaction forwarding {};
  forwarding.sa_sigaction = forwardSignal;
  forwarding.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&forwarding.sa_mask);
  std::map<int, struct sigaction> previous;
  for (int signal : kForwardedSignals) {
    sigaction(signal, &forwarding, &previous[signal]);
  }

  std::set<pid_t> known{program};
  std::set<pid_t> captured;  // processes already reported: one report per crash
  int programStatus = 127;
  for (;;) {
    int status = 0;
    const pid_t tid = waitpid(-1, &status, __WALL);
    if (tid < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;  // no tracee left
    }
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
      known.erase(tid);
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
    const bool isNew = known.insert(tid).second;
    if (event == PTRACE_EVENT_STOP) {
      siginfo_t info{};
      const bool groupStop = !isNew && isStopSignal(signal) &&
                             ptrace(PTRACE_GETSIGINFO, tid, nullptr, &info) != 0 && errno == EINVAL;
      if (groupStop) {
        ptrace(PTRACE_LISTEN, tid, nullptr, nullptr);  // stay stopped, as without us
      } else {
        resume(tid, 0);  // a new thread or process, or the end of a stop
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
        capture(pid, tid, signal, onCrash);
        continue;
      }
    }
    resume(tid, signal);
  }

  gProgram = 0;
  for (auto& [signal, action] : previous) {
    sigaction(signal, &action, nullptr);
  }
  return programStatus;
}

}  // namespace talvenor::live
