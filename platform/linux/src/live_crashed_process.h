#pragma once

#include <signal.h>
#include <sys/types.h>

#include <memory>
#include <vector>

#include "live_task.h"
#include "talvenor/crashreport/crashed_process.h"

namespace talvenor::live {

// The crash reason a signal amounts to, in the platform's terms: SIGSEGV is a bad
// access with codes [1, fault address], SIGBUS one with [2, fault address], SIGILL,
// SIGFPE and SIGTRAP the matching exceptions, and any other signal a crash whose first
// code carries the signal number in bits 24 to 31.
CrashReason crashReasonFor(int signal, std::uint64_t faultAddress);

// The exception number of `crashReasonFor`.
std::uint32_t exceptionFor(int signal);

// A process stopped under ptrace, as the extension sees a crashed process: its task
// port reads the live memory and the threads read while it was stopped; its images are
// the files it has mapped; symbols come from those files.
std::shared_ptr<const CrashedProcess> makeLiveCrashedProcess(pid_t pid, CrashReason reason,
                                                             std::vector<StoppedThread> threads);

}  // namespace talvenor::live
