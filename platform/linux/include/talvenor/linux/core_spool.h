#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace talvenor::live {

// The most memory a spool holds: what a report needs of a core, whatever the core's size.
inline constexpr std::uint64_t kMaxSpooledMemory = std::uint64_t{256} << 20;

// What a core that streamed by told, and what of it was kept.
struct SpooledCore {
  std::uint64_t bytesRead = 0;          // the core's bytes, as far as the input held them
  std::uint64_t memoryKept = 0;         // the memory bytes written to the spool
  bool complete = false;                // the input held every byte the core's headers promise
  std::optional<std::int64_t> pid;      // NT_PRPSINFO's, in the crashed process's pid namespace
  std::vector<std::int64_t> threadIds;  // NT_PRSTATUS's, in the core's order
  std::string processName;              // NT_PRPSINFO's short name
  // The path NT_FILE gives the mapping that holds the entry point, with " (deleted)"
  // where the kernel wrote it.
  std::optional<std::string> executable;
};

// Receives every byte of the core as it streams by, in order (to keep a copy).
using CoreSink = std::function<void(std::span<const std::byte>)>;

// Reads an ELF core from `input` (a pipe, as the kernel hands it to a core_pattern
// handler, or a file) in one pass, and writes to `spool` (an empty file open for writing)
// a core of its own that holds what a report needs, decided per segment from the notes
// that come before the memory:
//   - the ELF header, the program headers and the notes;
//   - each thread's stack from the page below its stack pointer's red zone to the end of
//     the segment that holds it, at most 8 MiB of it;
//   - the virtual shared object, the first pages of mapped files (up to 64 KiB: ELF
//     headers and build ids), the writable segments of mapped files and the anonymous
//     segment right after a mapped file (its .bss), each up to 64 MiB;
//   - anonymous segments of at most 1 MiB (heap of small programs, the C library's abort
//     message, thread-local blocks);
//   - the first 64 KiB of larger anonymous segments;
//   - the rest of those, lowest first, up to 64 MiB in all (the heap of a larger program,
//     where an uncaught exception and its message lie);
// in that order of precedence until kMaxSpooledMemory is kept. Segments the kernel left
// out (code) stay described, so that their files fill them in as for any core; segments
// left out here are not described at all, so that nothing stands in for them. The rest of
// the input is read and passed over (skipped by seeking where the input is a file and no
// sink wants it). A core cut short gives a spool cut short at the same place.
//
// Returns what the core told, or what is wrong with it in one line when no core could be
// read (nothing useful is in the spool then).
std::variant<SpooledCore, std::string> spoolCore(int input, int spool, const CoreSink& sink = {},
                                                 std::uint64_t memoryLimit = kMaxSpooledMemory);

}  // namespace talvenor::live
