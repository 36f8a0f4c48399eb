#pragma once

#include <signal.h>
#include <sys/types.h>

#include <memory>
#include <vector>

#include "live_task.h"
#include "talvenor/crashreport/crashed_process.h"

namespace talvenor::live {

// A process stopped under ptrace, as the extension sees a crashed process: its task
// port reads the live memory and the threads read while it was stopped; its images are
// the files it has mapped; symbols come from those files.
std::shared_ptr<const CrashedProcess> makeLiveCrashedProcess(pid_t pid, CrashReason reason,
                                                             std::vector<StoppedThread> threads);

}  // namespace talvenor::live
