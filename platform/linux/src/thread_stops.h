#pragma once

#include <sys/types.h>

#include <deque>
#include <map>
#include <optional>
#include <vector>

#include "talvenor/crashreport/crashed_process.h"

// Stopping the threads of a traced process for a capture, and letting them go again. Every
// thread must be traced by the calling thread, attached by PTRACE_SEIZE. Every wait here
// has a deadline: a thread that will not stop is given up on, never waited for.
namespace talvenor::live {

// One wait status of a traced thread.
struct WaitStatus {
  pid_t tid = 0;
  int status = 0;
};

// Wait statuses taken while waiting for stops that were not about the threads awaited:
// the caller handles them afterwards, in order.
using OtherStatuses = std::deque<WaitStatus>;

// Asks every thread of `tids` to stop (PTRACE_INTERRUPT, all of them before any stop is
// awaited, so that many threads stop in about the time of one) and returns the wait status
// of each that stopped in time. A thread that ended instead is left out, and so is one that
// did not stop in time (one parked in the kernel, as under a vfork whose child stopped);
// its stop, should it come later, is a status for the caller.
std::map<pid_t, int> interruptThreads(const std::vector<pid_t>& tids, OtherStatuses& others);

// The threads of a process that were asked to stop.
struct ThreadStops {
  // Every thread asked that had not ended, in the order /proc lists them.
  std::vector<pid_t> threads;
  // Every thread seized, by seizeThreads: each must be let go again.
  std::vector<pid_t> seized;
  // Those held in a ptrace stop, each with the signal it takes when it is resumed.
  std::map<pid_t, int> held;
};

// Stops every thread of process `pid` but `except`, which the caller holds already.
ThreadStops stopThreads(pid_t pid, pid_t except, OtherStatuses& others);

// Seizes every thread of process `pid`, which no one here traces yet, and stops them all,
// listing /proc/PID/task again until no thread appears that was not seized. A thread the
// kernel will not let this process trace (another tracer has it, the process may not be
// read) is left out of `held`.
ThreadStops seizeThreads(pid_t pid, OtherStatuses& others);

// Waits until the held threads have left their stops, as they do when their process
// dies, for at most a bound, and returns those still held then. Under a tracer that asked
// for exit events, a dying process's threads stop again at them: the wait ends at the first
// such stop, and those returned are the caller's to let end.
std::map<pid_t, int> awaitRelease(const std::map<pid_t, int>& held);

// Lets seized threads go: each held one detached with the signal it was to take, and the
// exit status of each that has ended taken, so that none stays a traced zombie holding up
// its process's status for its parent.
void releaseSeized(const std::vector<pid_t>& seized, const std::map<pid_t, int>& held);

// Resumes a thread held in a ptrace stop, with a signal or none.
void resume(pid_t tid, int signal);

// The x87, SSE and MXCSR state of a thread held in a ptrace stop by this thread, as it is now
// (PTRACE_GETFPREGS); absent where it cannot be read, and on machines other than x86_64.
std::optional<FloatingPointState> readFloatingPoint(pid_t tid);

// True while the thread is held in a ptrace stop: ptrace refuses a thread that has left
// it, and nothing but SIGKILL takes a thread out of a stop the calling thread holds.
bool isHeld(pid_t tid);

// Lets a crashed process take its signal: `crashing` is resumed with `signal` first and
// alone. The kernel ends the whole process as that thread takes a fatal signal, the held
// threads still in their stops, so none of them runs again (an exec in one of them cannot
// come first and wipe the crash out). Threads still held once a bound has passed belong to
// a process that survived; they are resumed with their own signals.
void deliverCrash(pid_t crashing, int signal, const std::map<pid_t, int>& held);

}  // namespace talvenor::live
