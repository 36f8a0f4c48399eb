#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "live_task.h"
#include "proc_files.h"

// The parts of an ELF core file the kernel writes for a crashed process: the ELF header,
// the program headers (one PT_NOTE, then a PT_LOAD per mapping, in address order), and
// the notes (per thread NT_PRSTATUS and register sets, the signalled thread first; once
// NT_PRPSINFO, NT_SIGINFO, NT_AUXV and NT_FILE). A core is outside input: every count and
// size is checked against the bytes that hold it, and a core cut short (at RLIMIT_CORE, a
// full disk, a killed writer) still parses as far as its bytes go.
namespace talvenor::live::core {

// Bounds of what is read from a core, whatever its headers claim.
inline constexpr std::uint64_t kMaxProgramHeaders = std::uint64_t{1} << 20;
inline constexpr std::uint64_t kMaxNotesBytes = std::uint64_t{64} << 20;
inline constexpr std::size_t kElfHeaderSize = 64;
inline constexpr std::size_t kProgramHeaderSize = 56;
inline constexpr std::size_t kSectionHeaderSize = 64;

// What the ELF header says: where the program headers are, and how many. With more than
// 0xFFFE of them the header's count is PN_XNUM and the count lies in the first section
// header (sectionHeaders), which the kernel writes after the memory; the count is then
// also found from where the notes start (see programHeaderCount).
struct ElfHeader {
  std::uint64_t programHeaders = 0;
  std::uint64_t count = 0;  // PN_XNUM when extended
  std::uint64_t sectionHeaders = 0;
  bool extended() const;
};

// The header from the first kElfHeaderSize bytes of a core, or what is wrong with it in a
// few words: a 64-bit little-endian core file (ET_CORE) of this machine, with program
// headers of 56 bytes.
std::variant<ElfHeader, std::string> parseElfHeader(std::span<const std::byte> bytes);

// The number of program headers of an extended header: the first section header's
// sh_info when it is given and holds one, else where the first program header (the
// notes, which the kernel writes just after the table) says the table ends. Absent when
// neither tells a count of at most kMaxProgramHeaders.
std::optional<std::uint64_t> programHeaderCount(
    const ElfHeader& header, std::span<const std::byte> firstProgramHeader,
    std::optional<std::span<const std::byte>> firstSectionHeader);

// One PT_LOAD: memory of the process at [address, address + memorySize), of which the
// first fileSize bytes are in the core at fileOffset; the rest the kernel left out (code
// and other file mappings as the file has them, or memory the dump filter excluded).
struct Segment {
  std::uint64_t address = 0;
  std::uint64_t memorySize = 0;
  std::uint64_t fileOffset = 0;
  std::uint64_t fileSize = 0;
  std::uint32_t flags = 0;  // PF_R, PF_W, PF_X

  std::uint64_t end() const { return address + memorySize; }
  bool contains(std::uint64_t at) const { return at >= address && at - address < memorySize; }
};

// The program headers that matter: the first PT_NOTE and every PT_LOAD whose range ends
// below 2^64 and whose core bytes do not wrap past the largest offset.
struct ProgramHeaders {
  std::optional<std::pair<std::uint64_t, std::uint64_t>> notes;  // offset, size
  std::vector<Segment> segments;
};
ProgramHeaders parseProgramHeaders(std::span<const std::byte> table);

// One thread, from its NT_PRSTATUS note.
struct ThreadNote {
  pid_t tid = 0;
  int signal = 0;  // pr_cursig
  SavedRegisters registers;
  std::map<std::string, std::uint64_t> nativeRegisters;
  // From the NT_PRFPREG note that follows it (x86_64: the FXSAVE area), where there is one.
  std::optional<FloatingPointState> floatingPoint;
};

// The process, from NT_PRPSINFO.
struct ProcessNote {
  pid_t pid = 0;
  pid_t parentPid = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  char state = 0;         // pr_sname: R, S, D, T, Z or W as the kernel told it, '.' for any other
  std::string name;       // pr_fname: the short name, at most 15 bytes
  std::string arguments;  // pr_psargs: the command line's first 80 bytes at most, spaces between
};

// Everything the notes tell. `files` holds NT_FILE's mappings as /proc/PID/maps would give
// them (no device or inode; " (deleted)" taken off a path into `deleted`); absent
// without the note.
struct Notes {
  std::vector<ThreadNote> threads;
  std::optional<ProcessNote> process;
  std::optional<siginfo_t> signal;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> auxv;  // up to AT_NULL
  std::optional<std::vector<proc::Mapping>> files;

  // The value of an auxiliary vector entry, or absent.
  std::optional<std::uint64_t> auxvValue(std::uint64_t type) const;
  // The file mapping that holds the entry point (AT_ENTRY): the executable's.
  const proc::Mapping* executableMapping() const;
};

// The notes of a PT_NOTE segment, as far as they hold together: a note whose sizes run
// past the bytes ends the list, and a note shorter than its type requires is passed over.
// A thread's register sets belong to the NT_PRSTATUS before them: those after one that was
// passed over are too.
Notes parseNotes(std::span<const std::byte> notes);

}  // namespace talvenor::live::core
