#pragma once

#include <signal.h>
#include <sys/types.h>

#include <map>
#include <optional>
#include <vector>

#include "live_task.h"
#include "talvenor/linux/supervisor.h"

// The capture both ways a crash arrives share, the ptrace supervisor's and the crash
// handler's: once every thread is stopped, the stopped process is read and handed over.
namespace talvenor::live {

// The thread that crashed, as the way its crash arrived tells it.
struct CrashingThread {
  pid_t tid = 0;
  siginfo_t info{};  // si_signo is the crash signal
  // Where it was when it crashed; absent when that could not be read.
  std::optional<SavedRegisters> registers;
  // Its x87, SSE and MXCSR state when it crashed, where that could be read.
  std::optional<FloatingPointState> floatingPoint;
};

// Reads process `pid`, every thread of which but `crashing` is among `others` (in the
// order /proc lists them) and is stopped where `held` has it, and hands it to `onCrash`.
// The crashing thread comes first: a report keeps only so many threads, and the one that
// crashed must be among them; a thread that could not be stopped is still named, without
// registers. The reason follows crashSignalOf and crashReasonFor. Nothing is handed over
// unless the crashing thread is still held (a program killed meanwhile leaves fragments);
// no failure escapes. Returns what `onCrash` left to do once the process is let go.
AfterRelease reportCrash(pid_t pid, const CrashingThread& crashing,
                         const std::vector<pid_t>& others, const std::map<pid_t, int>& held,
                         const CrashHandler& onCrash);

// Does what a capture left to do once the process was let go; no failure escapes.
void afterRelease(const AfterRelease& work);

}  // namespace talvenor::live
