#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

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
  // Ends the listening when it reads the end of its stream.
  int control = -1;
};

// The handler process's side of the crash handler (talvenor/crash_handler.h): serves the
// crashes that come over `sockets`, one at a time, and returns once neither socket is
// served any more and no channel is left open. Idle, it sleeps in poll.
//
// Each crash comes on a channel of its own, naming the crashing thread and where its
// siginfo and ucontext are; the process is the sender's as the kernel vouches for it
// (SCM_CREDENTIALS, else the channel's peer), never what the message says. Every thread of
// that process is seized and stopped, the crashed thread's registers are taken from the
// ucontext in its memory (its live ones point into its signal handler), and `onCrash` gets
// the process as the supervisor would give it. The crashed thread is then let go and
// told, and the other threads stay stopped until the process has died of its signal (or
// for at most a second), so that none of them runs on after the crash (an exec in one
// could wipe it out). A process that cannot be traced (another tracer has it) is told at
// once; it dies unreported.
//
// Returns 0 once served out, or an errno value when the sockets cannot be read.
int serveCrashHandler(const CrashHandlerSockets& sockets, const CrashHandler& onCrash);

// The one handler process of a whole `talvenor run`: started before the program, listening
// on an abstract socket with a random name that TALVENOR_HANDLER_SOCKET carries to every
// process of the run, so that none of them starts a handler process of its own.
class RunHandlerProcess {
 public:
  // Starts `executable` (talvenor-handler) with the extension bundle, and waits until it
  // is ready to capture; absent, with errno set, when it cannot start.
  static std::optional<RunHandlerProcess> start(const std::filesystem::path& executable,
                                                const std::filesystem::path& extension);
  // Ends it (as finish()) and waits for it.
  ~RunHandlerProcess();
  RunHandlerProcess(RunHandlerProcess&& other) noexcept;
  RunHandlerProcess& operator=(RunHandlerProcess&&) = delete;
  RunHandlerProcess(const RunHandlerProcess&) = delete;
  RunHandlerProcess& operator=(const RunHandlerProcess&) = delete;

  // "TALVENOR_HANDLER_SOCKET=NAME", for the program's environment.
  std::string environmentEntry() const;
  // Its report lines come on this descriptor, which reads the end once it has exited.
  int reports() const { return control_; }
  // Tells it the run is over: it exits once no process is connected any more.
  void finish();

 private:
  RunHandlerProcess(pid_t pid, int control, std::string name)
      : pid_(pid), control_(control), name_(std::move(name)) {}

  pid_t pid_ = -1;
  int control_ = -1;
  std::string name_;
  bool finished_ = false;
};

}  // namespace talvenor::live
