#pragma once

#include <signal.h>
#include <sys/types.h>

#include <functional>
#include <memory>
#include <vector>

#include "live_images.h"
#include "live_task.h"
#include "talvenor/crashreport/crashed_process.h"
#include "talvenor/linux/crash_signal.h"

namespace talvenor::live {

// A process stopped under ptrace, as the extension sees a crashed process: its task
// port reads the live memory and the threads read while it was stopped; its images are
// the files it has mapped; symbols come from those files. Its reason is the signal's
// (crashReasonFor); its facts (pid, parent, user, command line, executable, the number of
// threads, which are every thread of `threads`, and the signal) are read now, while it is
// held.
std::shared_ptr<const CrashedProcess> makeLiveCrashedProcess(pid_t pid, const CrashSignal& signal,
                                                             std::vector<StoppedThread> threads);

// Where a crashed process's system files come from (CrashedProcess::processFiles): /proc
// for a live one, the notes for a core. Empty: there are none.
using ProcessFilesSource = std::function<ProcessFiles(bool environment)>;

// Where the floating-point state of a thread that has none in its StoppedThread comes from,
// by its position: a held live thread's is read when asked for (only a minidump needs it),
// from the thread that holds it. Empty: there is none.
using FloatingPointSource =
    std::function<std::optional<FloatingPointState>(std::size_t position, const StoppedThread&)>;

// The same for any process whose threads were read once and for all (a core file's too):
// its memory and threads as the task has them, its images as found in that memory (their
// files read from `localFiles` where named there, and then so for the extension too), and
// the process's facts and files where they are known.
std::shared_ptr<const CrashedProcess> makeStoppedCrashedProcess(
    std::shared_ptr<StoppedTask> task, CrashReason reason, ProcessImages images,
    LocalFiles localFiles = {}, std::optional<ProcessFacts> facts = std::nullopt,
    ProcessFilesSource files = {}, FloatingPointSource floatingPoint = {});

}  // namespace talvenor::live
