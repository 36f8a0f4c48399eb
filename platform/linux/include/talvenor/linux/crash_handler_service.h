#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "talvenor/linux/supervisor.h"

namespace talvenor::live {

// Where the crashing processes reach a handler process (one of the two, or both).
struct CrashHandlerSockets {
  // One end of a SOCK_SEQPACKET socket pair whose other end a program and the processes it
  // forked share: a crashing process hands a channel of its own over it. Served until
  // every process sharing the other end has gone.
  int shared = -1;
  // A listening SOCK_SEQPACKET socket a crashing process connects to, as its channel; only
  // this user's processes are served. Served until `control` ends.
  int listener = -1;
  // Ends the listening, and the serving of `shared`, when it reads the end of its stream.
  int control = -1;
};

// How long a capture may hold the crashed process (the crash handler's capture bound),
// and how long a crash waits in the handler process's queue for its capture to begin.
inline constexpr std::chrono::seconds kCaptureBound{60};

// The capture bound as TALVENOR_CAPTURE_BOUND in this process's environment sets it:
// whole seconds from 1 to 60, which can only shorten it; kCaptureBound without it, or for
// anything else.
std::chrono::seconds captureBound();

// Why a crash that reached the handler process was not reported.
enum class Unreported {
  // Its process had given up waiting (its bound had passed), or ended, before its capture
  // could begin.
  kLate,
  // It came while the handler process had no room for one more channel: more processes
  // crashed at once than it has descriptors for.
  kCrowded,
};

// Called once for each such crash, with the crashing process's pid.
using UnreportedHandler = std::function<void(pid_t pid, Unreported why)>;

// The report line that tells `talvenor run` of such a crash: "unreported<tab>late" or
// "unreported<tab>crowded", without a line feed. A report line proper starts with a path.
std::string unreportedLine(Unreported why);
// What such a line says; absent for any other line.
std::optional<Unreported> parseUnreportedLine(std::string_view line);

// A process of its own that ends the handler process (SIGKILL) once one capture has held a
// crashed process for longer than the bound: a handler process that is stopped (SIGSTOP, a
// debugger) or hung holds the crashed process in its ptrace stop, which nothing but the
// tracer's end lets it leave. The kernel then lets the crashed process go: its channel
// ends with the handler process, and it dies of its own signal at once. It says so in one
// line on standard error, and ends when the handler process does. It runs in a process
// group of its own, so that a stop sent to the handler's group does not reach it.
class CaptureWatchdog {
 public:
  // Forks the watchdog: before this process starts any thread. Absent, with errno set,
  // when it cannot (the captures are then unbounded).
  static std::optional<CaptureWatchdog> start(std::chrono::seconds bound);
  // Ends the watchdog, which learns it from the end of its socket.
  ~CaptureWatchdog();
  CaptureWatchdog(CaptureWatchdog&& other) noexcept;
  CaptureWatchdog& operator=(CaptureWatchdog&&) = delete;
  CaptureWatchdog(const CaptureWatchdog&) = delete;
  CaptureWatchdog& operator=(const CaptureWatchdog&) = delete;

  // The capture of process `pid` begins, and ends (several may run at once).
  void began(pid_t pid) const;
  void ended(pid_t pid) const;

 private:
  explicit CaptureWatchdog(int socket) : socket_(socket) {}
  int socket_ = -1;
};

// The handler process's side of the crash handler (talvenor/crash_handler.h): serves the
// crashes that come over `sockets` and returns once neither socket is served any more, no
// channel is left open and every crash taken has been served. Idle, it sleeps in poll.
//
// Each crash comes on a channel of its own, naming the crashing thread and where its
// siginfo and ucontext are; the process is the sender's as the kernel vouches for it
// (SCM_CREDENTIALS, else the channel's peer), never what the message says. The calling
// thread takes every crash as it comes and tells it at once that it is taken; a few threads
// of its own capture them (four at once, a process by one thread at a time), in the order
// they came, and tell each as its capture begins (STARTED), so that a crash waits for the
// handler process to be alive and for the captures ahead of it, each within its own bound,
// and a long capture keeps no other crash from being taken. Every thread of the crashed
// process is seized and stopped, the crashed thread's registers are taken from the ucontext
// in its memory (its live ones point into its signal handler), and `onCrash` gets the
// process as the supervisor would give it (on a capturing thread, several at once). The
// crashed thread is then let go and told, and the other threads stay stopped until the
// process has died of its signal (or for at most a second), so that none of them runs on
// after the crash (an exec in one could wipe it out). A process that cannot be traced
// (another tracer has it) is told at once; it dies unreported, with a line that says why.
//
// The descriptors it may hold are bounded below its limit, which it raises to the hard
// one: a crash beyond that is let go at once, and one whose process had gone by the time
// its capture could begin is not captured; `onUnreported` hears of each. A channel that
// brings no crash within the time a crashing process waits is closed, and one process
// may hold only a few channels at once, so that no process's channels left open keep
// another's crash from being taken. `watchdog`, when given, hears of each capture.
//
// Returns 0 once served out, or an errno value when the sockets cannot be read.
int serveCrashHandler(const CrashHandlerSockets& sockets, const CrashHandler& onCrash,
                      const UnreportedHandler& onUnreported = {},
                      const CaptureWatchdog* watchdog = nullptr);

// The one handler process of a whole `talvenor run`: started before the program, so that
// no process of the run starts a handler process of its own. Every process of the run
// inherits one end of a socket pair with it (TALVENOR_HANDLER_FD names it), whatever user
// it runs as: a descendant that gave up root is served, and no process outside the run
// can reach the handler process or fill its queue. A process of the run that closed that
// descriptor connects instead to a listening socket in a folder of /tmp that only this
// user may enter (TALVENOR_HANDLER_SOCKET names it).
class RunHandlerProcess {
 public:
  // Starts `executable` (talvenor-handler) with the extension bundle, and waits until it
  // is ready to capture; absent, with errno set, when it cannot start.
  static std::optional<RunHandlerProcess> start(const std::filesystem::path& executable,
                                                const std::filesystem::path& extension);
  // Ends it (as finish()), waits for it (at most as endOverdue() says), and removes its
  // listening socket.
  ~RunHandlerProcess();
  RunHandlerProcess(RunHandlerProcess&& other) noexcept;
  RunHandlerProcess& operator=(RunHandlerProcess&&) = delete;
  RunHandlerProcess(const RunHandlerProcess&) = delete;
  RunHandlerProcess& operator=(const RunHandlerProcess&) = delete;

  // "TALVENOR_HANDLER_FD=FD:INODE:PID" and "TALVENOR_HANDLER_SOCKET=PATH", for the
  // program's environment.
  std::vector<std::string> environmentEntries() const;
  // The socket pair end the program inherits (close-on-exec here), until released.
  int familyEnd() const { return family_; }
  // Closes this process's copy of it, once the program holds its own.
  void releaseFamilyEnd();
  // Its report lines come on this descriptor, which reads the end once it has exited.
  int reports() const { return control_; }
  // Tells it the run is over: it exits once no process is connected any more.
  void finish();
  // Once told, how long it may still take to end, in milliseconds: the capture bound and
  // a little (its captures are bounded by its watchdog); 0 once that has passed; -1
  // before it was told, and once ended.
  int millisecondsLeft() const;
  // Ends it (SIGKILL), with one line on standard error, once that has passed: a handler
  // process that is stopped or hung keeps no run waiting for ever.
  void endOverdue();

 private:
  RunHandlerProcess(pid_t pid, int control, int family, std::filesystem::path socketPath)
      : pid_(pid), control_(control), family_(family), socketPath_(std::move(socketPath)) {}

  pid_t pid_ = -1;
  int control_ = -1;
  int family_ = -1;
  ino_t familyInode_ = 0;
  std::filesystem::path socketPath_;
  bool finished_ = false;
  bool killed_ = false;
  std::chrono::steady_clock::time_point finishedAt_;
  std::chrono::seconds captureBound_ = kCaptureBound;
};

}  // namespace talvenor::live
