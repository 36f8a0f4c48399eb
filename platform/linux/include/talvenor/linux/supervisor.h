#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "talvenor/crashreport/crashed_process.h"

namespace talvenor::live {

class RunHandlerProcess;

// What a crash handler leaves to do once the crashed process has been let go: work made
// from what it copied while the process was held (a minidump), which must not keep the
// process from dying of its signal. Empty: nothing.
using AfterRelease = std::function<void()>;

// Called on the supervising thread while every thread of the crashing process is
// stopped. The process object reads the stopped process; it must not be kept after
// the call returns, because the process is let go (and dies of its signal) right after.
// What it returns is called then, on the same thread.
using CrashHandler = std::function<AfterRelease(std::shared_ptr<const CrashedProcess> process)>;

// Runs a program under a ptrace supervisor and returns its status as a shell reports
// it: its exit code, or 128 + the number of the signal that ended it (127 when it
// could not be started). It returns once the last process it traces is gone: processes
// the program started that outlive it (a daemon's worker, a background job) are served
// until they end, and their crashes reported. Any left in a job-control stop once every
// other has ended are let go, still stopped.
//
// The supervisor follows the program's threads and the processes it forks. When a
// thread is about to receive SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGABRT or SIGSYS
// and the process has not installed its own handler for it (nor ignores it), every
// thread of that process is stopped, `onCrash` is called, and the signal is then
// delivered, before any other thread runs again, so that the process ends exactly as it
// would have, core file included. A thread that does not stop within a bound (one parked
// in the kernel) is passed on without registers rather than waited for. If capturing
// fails in any way the signal is still delivered; the program is never left stopped and
// never killed by the supervisor. A pid used again by a new process is a new process.
//
// Standard streams, environment, resource limits and exit status pass through untouched.
// The supervisor itself ignores SIGPIPE and SIGXFSZ, writes up to its hard file size
// limit and never blocks on a full standard error pipe, so that a closed or full stream
// costs at most a message; the program starts with the dispositions, limits and streams
// the supervisor was given. SIGINT, SIGTERM, SIGHUP and SIGQUIT sent to the supervisor by
// another process are forwarded to the program while it runs (those a terminal sends reach
// the program by themselves), and act on the supervisor as they did before once it has
// ended; job-control stops behave as without the supervisor.
int runSupervised(const std::vector<std::string>& argv, const CrashHandler& onCrash);

// Runs a program untraced, to be protected by the crash handler it starts itself (the
// preload library, named with its settings in `environment`), and returns its status as
// runSupervised does, with the same streams, limits, signal forwarding and job control.
// `environment` (NAME=VALUE entries) is added to this process's own for the program, and
// so is TALVENOR_REPORT_PIPE, naming a pipe the program and every process it starts
// inherit. `handler`, when given, is the run's one handler process, which `environment`
// names to the program, and whose socket pair end the program inherits too; a process of
// the run that starts a handler process of its own instead (one the run's cannot reach)
// has it write its report lines to the pipe.
// `onReport` gets each report line of either.
//
// It returns once the program has ended and every process holding that pipe has closed it
// (processes the program left running are waited for, as the supervisor waits), or all
// that still hold it are in a job-control stop (the handler processes aside, which
// TALVENOR_HANDLER in `environment` names): those are left as they are, still stopped.
// The run's handler process is then told the run is over, and waited for: it ends once
// the captures it has taken are done.
int runWithCrashHandler(const std::vector<std::string>& argv, std::vector<std::string> environment,
                        RunHandlerProcess* handler,
                        const std::function<void(const std::string&)>& onReport);

}  // namespace talvenor::live
