#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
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
  // Ends it (as finish()), waits for it, and removes its listening socket.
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

 private:
  RunHandlerProcess(pid_t pid, int control, int family, std::filesystem::path socketPath)
      : pid_(pid), control_(control), family_(family), socketPath_(std::move(socketPath)) {}

  pid_t pid_ = -1;
  int control_ = -1;
  int family_ = -1;
  ino_t familyInode_ = 0;
  std::filesystem::path socketPath_;
  bool finished_ = false;
};

}  // namespace talvenor::live
