#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "talvenor/crashreport/crashed_process.h"
#include "talvenor/foundation/regular_file.h"

namespace talvenor::live {

// What is known of a crashed process beside its core file.
struct CoreOptions {
  // The file to read as the process's executable, in place of the one the core names
  // (checked against the core all the same).
  std::optional<std::filesystem::path> executable;
  // Thread names, by thread id as the core's notes give them: read from /proc while the
  // kernel held the process. Without them only the crashed thread is named, by the
  // process's short name.
  std::map<std::int64_t, std::string> threadNames;
  // The whole command line and the executable's path, read from /proc likewise; without
  // them the command line is the core's first 80 bytes of it at most, split at spaces, and the
  // path the one the core maps the entry point from.
  std::optional<std::vector<std::string>> commandLine;
  std::optional<std::string> executablePath;
  // The process's id as the one capturing it knows it (the kernel's %P, in the machine's pid
  // namespace): the report's pid then, and the core's own (which its namespace gave it) its
  // namespace pid where they differ. Without it the core's is the report's pid.
  std::optional<std::int32_t> pid;
  // False to read no file the core names (no code from files, no symbols, no call-frame
  // information): for cores of another machine and for tests of the parser alone.
  bool readMappedFiles = true;
};

// A core that could not be read, in one line.
struct CoreError {
  std::string message;
};

using CoreLoad = std::variant<std::shared_ptr<const CrashedProcess>, CoreError>;

// The crashed process an ELF core file of this machine saved, as the extension reads it:
//   - memory: the core's PT_LOAD segments as far as the core holds them; the parts the
//     kernel leaves out (code and other read-only file mappings) come from the files its
//     NT_FILE note names, at their file offsets, but only from a file that was checked to
//     be the mapped image (its build id against the one in the core's copy of the image's
//     first page, or without one, that first page; its headers against its size). A file
//     that fails the check is named on standard error, and its code stays unreadable;
//   - threads: one per NT_PRSTATUS note, in the core's order, the first (the one that
//     took the signal) marked as crashed; the reason from NT_SIGINFO as for a live
//     capture (from the first thread's signal, without a fault address, where the note is
//     missing);
//   - images: the files of NT_FILE (ELF ones at offset 0, with their build ids), and the
//     virtual shared object the auxiliary vector points at; `executable` replaces the file
//     of the image that holds the program's entry point (AT_ENTRY), or, where NT_FILE has
//     none, adds it at the address the entry point implies;
//   - stacks unwound by call-frame information, as for a live process; symbols from the
//     checked files.
//   - the process's facts: its pid, parent and user from NT_PRPSINFO, its command line
//     and executable (see CoreOptions), the number of its threads (NT_PRSTATUS notes) and
//     the signal from NT_SIGINFO; every thread's registers as NT_PRSTATUS saved them.
// A core cut short or partly malformed gives what it holds (a line on standard error says
// how much is missing); one without threads, or that is no core of this machine, is a
// CoreError. Never throws.
CoreLoad loadCore(const std::filesystem::path& core, const CoreOptions& options = {});
// The same for a core file already open.
CoreLoad loadCore(files::RegularFile core, const CoreOptions& options = {});
// The same for a core held in memory, which must outlive the process.
CoreLoad loadCore(std::span<const std::byte> core, const CoreOptions& options = {});

// What is wrong with the file as a core, in one line, read from its headers and notes
// alone; nothing when it is a core of this machine with at least one thread.
std::optional<std::string> coreFileDefect(const std::filesystem::path& core);

}  // namespace talvenor::live
