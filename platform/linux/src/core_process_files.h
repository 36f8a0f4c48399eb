#pragma once

#include <vector>

#include "core_layout.h"
#include "talvenor/crashreport/crashed_process.h"

namespace talvenor::live::core {

// The system's files about a crashed process (CrashedProcess::processFiles) as its core's
// notes and memory segments tell them, in the forms /proc gives them for a live process:
//   - maps: a line per PT_LOAD segment, its permissions from the segment's flags (every
//     mapping private: a core does not say which were shared), its file offset and path
//     from the NT_FILE mapping that holds its start, no device or inode; the segment of
//     the vDSO (AT_SYSINFO_EHDR) is "[vdso]";
//   - status: Name, State, Pid, PPid, Uid and Gid from NT_PRPSINFO (which holds only the
//     real user and group ids: each is given for all four), Threads from the NT_PRSTATUS
//     notes;
//   - commandLine: NT_PRPSINFO's arguments, at most 80 bytes with spaces between them (an
//     argument's own spaces cannot be told from those), NUL-separated as in
//     /proc/PID/cmdline;
//   - auxv: the auxiliary vector's 16-byte entries, AT_NULL last.
// The environment and the start time are not in the notes, and stay absent; so does any
// other file the notes do not give. Each is at most ProcessFiles::kLimit bytes.
ProcessFiles processFilesOf(const Notes& notes, const std::vector<Segment>& segments);

}  // namespace talvenor::live::core
