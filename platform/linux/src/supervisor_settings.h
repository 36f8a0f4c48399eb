#pragma once

#include <signal.h>
#include <sys/resource.h>

#include <array>

namespace talvenor::live {

// What the supervisor changes in its own process so that the environment the program was
// given can neither end the supervisor nor hold it while a program it traces waits on it.
// The program starts with everything as it was.
//
// - SIGPIPE and SIGXFSZ are ignored: a message to a reader that has gone, or a report
//   written past the file size limit, fails alone (the report store removes the report's
//   temporary file) instead of killing the supervisor with a crashed program stopped.
// - The soft file size limit is raised to the hard one, so that a report fits wherever
//   the hard limit lets it.
// - Closed standard descriptors are opened on /dev/null, closed on exec: no file the
//   supervisor opens takes their numbers and receives its messages, and the program still
//   starts with them closed.
// - Standard error on a pipe is opened again, non-blocking, for the supervisor alone: a
//   message to a pipe nobody reads is dropped rather than holding a capture, and the
//   program keeps its own blocking one.
class SupervisorSettings {
 public:
  SupervisorSettings();
  ~SupervisorSettings();
  SupervisorSettings(const SupervisorSettings&) = delete;
  SupervisorSettings& operator=(const SupervisorSettings&) = delete;

  // Gives the calling process the settings the supervisor found: for the program, between
  // fork and exec, so only async-signal-safe calls.
  void restoreForProgram() const;

 private:
  struct sigaction pipeAction_ {};
  struct sigaction fileSizeAction_ {};
  rlimit fileSize_{};
  bool fileSizeKnown_ = false;
  std::array<bool, 3> filled_{};  // standard descriptors opened on /dev/null
  int programError_ = -1;         // the program's standard error, when the supervisor's differs
};

}  // namespace talvenor::live
