#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "talvenor/linux/core_spool.h"

namespace talvenor::live {

// What /proc tells of a crashed process while the kernel holds it for a core_pattern
// handler (with a non-zero core_pipe_limit, until the handler ends).
struct HeldProcess {
  // Thread names, by thread id as the core's notes give them.
  std::map<std::int64_t, std::string> threadNames;
  // The arguments, whole (the core keeps only their first 80 bytes at most).
  std::vector<std::string> commandLine;
  // The executable's path, without the " (deleted)" of a file no longer there.
  std::optional<std::string> executable;
};

// What /proc/PID tells, PID being the process's id in this system's pid namespace (the
// kernel's %P), when it is still the process the core is of: its id in its own namespace
// is the core's, its executable is the one the core maps at the entry point (or, where the
// core names none, its name is the core's), and it started no later than `dumpTime`
// (seconds since the epoch, the kernel's %t). Absent when /proc/PID is gone or is another
// process: a core replayed later is read alone.
std::optional<HeldProcess> readHeldProcess(pid_t pid, const SpooledCore& core,
                                           std::int64_t dumpTime);

}  // namespace talvenor::live
