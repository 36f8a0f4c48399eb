#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "talvenor/crashreport/crashed_process.h"

// Readers of the kernel's per-process files under /proc.
namespace talvenor::live::proc {

// The thread ids of a process, in the order /proc/PID/task lists them.
std::vector<pid_t> threadIds(pid_t pid);

// The thread-group (process) id of a thread, or absent when it is gone.
std::optional<pid_t> threadGroupOf(pid_t tid);

// What a signal about to be delivered to a thread will do.
struct SignalAction {
  pid_t pid = 0;           // the thread's process
  bool isDefault = false;  // neither caught nor ignored: the process dies of it
};

// Read from one read of /proc/TID/status (a process's threads share their signal
// actions): it comes first when a thread is about to take a crash signal, while every
// microsecond spent lets the process's other threads run on. Absent when the file cannot
// be read or does not say.
std::optional<SignalAction> signalAction(pid_t tid, int signal);

// The thread's state letter from /proc/PID/task/TID/stat ('R', 'S', 't', 'Z'...), or
// absent when the thread is gone.
std::optional<char> threadState(pid_t pid, pid_t tid);

// True for the states of a thread that has ended and will never stop again: a zombie or
// one being reaped.
bool hasEnded(char state);

// The thread's name (its comm), without the trailing line feed.
std::optional<std::string> threadName(pid_t pid, pid_t tid);

// One named mapping of /proc/PID/maps: backed by a file (`path` starts with '/'), or one
// of the kernel's own ("[vdso]", "[stack]"...).
struct Mapping {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t offset = 0;
  bool executable = false;
  // The file's device ("major:minor", as the kernel writes it) and inode: two mappings
  // of one file share both.
  std::string device;
  std::uint64_t inode = 0;
  // The path as the kernel wrote it, without the " (deleted)" it adds when the mapped
  // file is no longer at that path (whatever is there now is another file, or nothing).
  std::string path;
  bool deleted = false;
};

// The mappings that have a name, in address order; anonymous memory is left out.
std::vector<Mapping> namedMappings(pid_t pid);

// The processes with a descriptor open on the pipe of this inode, as far as this user may
// see them (each once, in no particular order).
std::vector<pid_t> processesHoldingPipe(std::uint64_t inode);

// The path of the process's executable (/proc/PID/exe), or absent.
std::optional<std::string> executablePath(pid_t pid);

// Who a process is, from /proc/PID/status; each part absent when the file does not say.
struct ProcessStatus {
  std::optional<pid_t> parentPid;
  std::optional<std::uint32_t> realUid;
  std::optional<std::uint32_t> effectiveUid;
  std::optional<pid_t> tracerPid;  // 0 when nothing traces it
  // Its id in each pid namespace it is in (NSpid), this process's namespace first and its
  // own last: one id when it shares this process's namespace.
  std::vector<pid_t> namespacePids;

  // True for the init of a pid namespace below this process's: the kernel gives it no
  // signal it has no handler for, unless it is forced on it untraced.
  bool isNamespaceInit() const { return namespacePids.size() > 1 && namespacePids.back() == 1; }
};
std::optional<ProcessStatus> processStatus(pid_t pid);

// The thread of process `pid` that its own pid namespace numbers `namespaceTid` (as the
// thread itself knows its id), as this process's namespace numbers it; absent when the
// process has no such thread.
std::optional<pid_t> threadByNamespaceId(pid_t pid, pid_t namespaceTid);

// The process's arguments from /proc/PID/cmdline, split at each NUL (bytes after the last
// NUL, left by a program that rewrote its arguments, make one more). Bounded: at most
// kMaxArguments of them, each cut to kMaxArgumentBytes, no more read once the kept bytes
// pass kMaxCommandLineBytes, and no more than kMaxCommandLineRead bytes read in all.
// Absent when the file cannot be read; empty for a process without arguments (one
// that has ended).
inline constexpr std::size_t kMaxArguments = 256;
inline constexpr std::size_t kMaxArgumentBytes = 8 * 1024;
inline constexpr std::size_t kMaxCommandLineBytes = 128 * 1024;
inline constexpr std::size_t kMaxCommandLineRead = 8 * 1024 * 1024;
std::optional<std::vector<std::string>> commandLine(pid_t pid);

// The process's maps, status, cmdline, auxv and (when asked for) environ files, each its
// first ProcessFiles::kLimit bytes, and its start time.
ProcessFiles processFiles(pid_t pid, bool environment);

}  // namespace talvenor::live::proc
