#include "core_layout.h"

#include <elf.h>
#include <sys/procfs.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <string_view>

namespace talvenor::live::core {
namespace {

static_assert(std::endian::native == std::endian::little, "cores are read as native integers");
// Callers size their buffers by these constants while the parsers check against the structures, so
// the two must agree.
static_assert(sizeof(Elf64_Ehdr) == kElfHeaderSize && sizeof(Elf64_Phdr) == kProgramHeaderSize &&
              sizeof(Elf64_Shdr) == kSectionHeaderSize);

#if defined(__x86_64__)
constexpr std::uint16_t kMachine = EM_X86_64;
using GeneralRegisters = user_regs_struct;
#elif defined(__aarch64__)
constexpr std::uint16_t kMachine = EM_AARCH64;
using GeneralRegisters = user_pt_regs;
#else
// On other machines this still builds, but the machine check then refuses a core of any real
// machine, and threadNote leaves the registers at their defaults.
constexpr std::uint16_t kMachine = EM_NONE;
#endif

// The kernel's notes are 4-byte aligned, their names and descriptors padded to 4.
constexpr std::uint64_t kNoteAlignment = 4;
// More auxiliary vector entries than this are not read; the kernel writes a few dozen.
constexpr std::size_t kMaxAuxvEntries = 1024;
// Paths in NT_FILE are at most PATH_MAX bytes as the kernel writes them.
constexpr std::size_t kMaxPathBytes = 4096;

// Copies instead of casting, since the bytes need not be aligned for T. It checks no bounds: the
// caller must know that offset + sizeof(T) lies within the span.
template <typename T>
T copyOf(std::span<const std::byte> bytes, std::size_t offset = 0) {
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

// Rounds up to a multiple of 4, which the mask can do because 4 is a power of two: 17 becomes 20,
// and 20 stays 20.
std::uint64_t alignUp(std::uint64_t value) {
  return (value + kNoteAlignment - 1) & ~(kNoteAlignment - 1);
}

// The text of a fixed-size character field, up to its first NUL.
std::string fieldText(const char* field, std::size_t size) {
  // A field filled to its last byte has no NUL, so the search has to stop at the field's size.
  return std::string(field, strnlen(field, size));
}

std::optional<ThreadNote> threadNote(std::span<const std::byte> descriptor) {
  if (descriptor.size() < offsetof(elf_prstatus, pr_reg) + sizeof(elf_gregset_t)) {
    return std::nullopt;
  }
  // The descriptor may be shorter than the whole structure (pr_fpvalid), never than this.
  elf_prstatus status{};
  // A short descriptor leaves the tail of the structure zero; bytes beyond the structure are
  // ignored.
  std::memcpy(&status, descriptor.data(), std::min(descriptor.size(), sizeof status));
  ThreadNote note;
  note.tid = status.pr_pid;
  note.signal = status.pr_cursig;
#if defined(__x86_64__) || defined(__aarch64__)
  static_assert(sizeof(elf_gregset_t) == sizeof(GeneralRegisters));
  GeneralRegisters registers;
  std::memcpy(&registers, &status.pr_reg, sizeof registers);
  note.registers = savedRegistersOf(registers);
  note.nativeRegisters = nativeRegistersOf(registers);
#endif
  return note;
}

// NT_PRFPREG: on x86_64 the FXSAVE area, exactly; elsewhere another layout, not read.
std::optional<FloatingPointState> floatingPointNote(std::span<const std::byte> descriptor) {
#if defined(__x86_64__)
  if (descriptor.size() != sizeof(FloatingPointState)) {
    return std::nullopt;
  }
  FloatingPointState state;
  std::memcpy(state.data(), descriptor.data(), state.size());
  return state;
#else
  (void)descriptor;
  return std::nullopt;
#endif
}

std::optional<ProcessNote> processNote(std::span<const std::byte> descriptor) {
  if (descriptor.size() < sizeof(elf_prpsinfo)) {
    return std::nullopt;
  }
  const auto info = copyOf<elf_prpsinfo>(descriptor);
  ProcessNote note;
  note.pid = info.pr_pid;
  note.parentPid = info.pr_ppid;
  note.uid = info.pr_uid;
  note.gid = info.pr_gid;
  note.state = info.pr_sname;
  note.name = fieldText(info.pr_fname, sizeof info.pr_fname);
  note.arguments = fieldText(info.pr_psargs, sizeof info.pr_psargs);
  // The kernel leaves the arguments' trailing space in place.
  while (!note.arguments.empty() && note.arguments.back() == ' ') {
    note.arguments.pop_back();
  }
  return note;
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> auxvEntries(
    std::span<const std::byte> descriptor) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> entries;
  // The offset moves by 16 only after 16 bytes were there, so the subtraction cannot wrap. A
  // 40-byte descriptor gives entries at 0 and 16, then stops with 8 bytes left over.
  for (std::size_t offset = 0; descriptor.size() - offset >= 16 && entries.size() < kMaxAuxvEntries;
       offset += 16) {
    const auto type = copyOf<std::uint64_t>(descriptor, offset);
    if (type == AT_NULL) {
      break;
    }
    entries.emplace_back(type, copyOf<std::uint64_t>(descriptor, offset + 8));
  }
  return entries;
}

// NT_FILE: a count and a page size, `count` triples (start, end, offset in pages), then
// `count` NUL-terminated paths. Entries without a path, with an empty or inverted range,
// or whose offset overflows are left out.
std::vector<proc::Mapping> fileMappings(std::span<const std::byte> descriptor) {
  std::vector<proc::Mapping> mappings;
  if (descriptor.size() < 16) {
    return mappings;
  }
  const auto count = copyOf<std::uint64_t>(descriptor, 0);
  const auto pageSize = copyOf<std::uint64_t>(descriptor, 8);
  // Dividing the room, rather than multiplying the untrusted count, avoids overflow: 100 bytes
  // have room for (100 - 16) / 24 = 3 triples, so a count of 4 is refused.
  const std::uint64_t room = (descriptor.size() - 16) / 24;
  if (count > room || pageSize == 0 || !std::has_single_bit(pageSize)) {
    return mappings;
  }
  std::size_t names = 16 + static_cast<std::size_t>(count) * 24;
  for (std::uint64_t i = 0; i < count && names < descriptor.size(); ++i) {
    const char* text = reinterpret_cast<const char*>(descriptor.data() + names);
    const std::size_t length = strnlen(text, descriptor.size() - names);
    if (names + length >= descriptor.size()) {
      break;  // the last path is not terminated within the note
    }
    std::string_view path(text, length);
    // Moves on before the entry is judged, so that an entry left out still uses up its path and
    // the i-th path stays with the i-th triple.
    names += length + 1;
    const std::size_t at = 16 + static_cast<std::size_t>(i) * 24;
    const auto start = copyOf<std::uint64_t>(descriptor, at);
    const auto end = copyOf<std::uint64_t>(descriptor, at + 8);
    const auto pages = copyOf<std::uint64_t>(descriptor, at + 16);
    if (start >= end || path.empty() || path.size() > kMaxPathBytes ||
        pages > std::numeric_limits<std::uint64_t>::max() / pageSize) {
      continue;
    }
    proc::Mapping mapping;
    mapping.start = start;
    mapping.end = end;
    mapping.offset = pages * pageSize;
    constexpr std::string_view kDeleted = " (deleted)";
    if (path.ends_with(kDeleted)) {
      path.remove_suffix(kDeleted.size());
      mapping.deleted = true;
    }
    mapping.path = std::string(path);
    mappings.push_back(std::move(mapping));
  }
  return mappings;
}

}  // namespace

bool ElfHeader::extended() const {
  return count == PN_XNUM;
}

std::variant<ElfHeader, std::string> parseElfHeader(std::span<const std::byte> bytes) {
  if (bytes.size() < sizeof(Elf64_Ehdr)) {
    return std::string("shorter than an ELF header");
  }
  const auto header = copyOf<Elf64_Ehdr>(bytes);
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) {
    return std::string("not an ELF file");
  }
  if (header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != ELFDATA2LSB) {
    return std::string("not a 64-bit little-endian ELF file");
  }
  if (header.e_type != ET_CORE) {
    return std::string("an ELF file but not a core file");
  }
  if (header.e_machine != kMachine) {
    return std::string("a core file of another machine (ELF machine ") +
           std::to_string(header.e_machine) + ")";
  }
  // The offset must not fall inside the ELF header: spoolCore subtracts the header's size from it,
  // and a smaller value would wrap.
  if (header.e_phnum == 0 || header.e_phentsize != sizeof(Elf64_Phdr) ||
      header.e_phoff < sizeof(Elf64_Ehdr)) {
    return std::string("a core file without program headers");
  }
  return ElfHeader{header.e_phoff, header.e_phnum, header.e_shoff};
}

std::optional<std::uint64_t> programHeaderCount(
    const ElfHeader& header, std::span<const std::byte> firstProgramHeader,
    std::optional<std::span<const std::byte>> firstSectionHeader) {
  if (!header.extended()) {
    return header.count;
  }
  if (firstSectionHeader && firstSectionHeader->size() >= sizeof(Elf64_Shdr)) {
    const auto section = copyOf<Elf64_Shdr>(*firstSectionHeader);
    // A zero or excessive count is not an error here; the notes' offset is tried next.
    if (section.sh_info != 0 && section.sh_info <= kMaxProgramHeaders) {
      return section.sh_info;
    }
  }
  if (firstProgramHeader.size() < sizeof(Elf64_Phdr)) {
    return std::nullopt;
  }
  const auto notes = copyOf<Elf64_Phdr>(firstProgramHeader);
  if (notes.p_type != PT_NOTE || notes.p_offset <= header.programHeaders) {
    return std::nullopt;
  }
  // With the table at 64 and the notes at 3920064, this gives 3920000 / 56 = 70000 headers. A
  // remainder, such as padding before the notes, is dropped.
  const std::uint64_t count = (notes.p_offset - header.programHeaders) / sizeof(Elf64_Phdr);
  if (count == 0 || count > kMaxProgramHeaders) {
    return std::nullopt;
  }
  return count;
}

ProgramHeaders parseProgramHeaders(std::span<const std::byte> table) {
  ProgramHeaders headers;
  for (std::size_t offset = 0; table.size() - offset >= sizeof(Elf64_Phdr);
       offset += sizeof(Elf64_Phdr)) {
    const auto program = copyOf<Elf64_Phdr>(table, offset);
    // Offset plus size must not wrap, since spoolCore adds the two without checking again.
    const bool bytesFit =
        program.p_filesz <= std::numeric_limits<std::uint64_t>::max() - program.p_offset;
    if (program.p_type == PT_NOTE && !headers.notes && bytesFit) {
      headers.notes = std::pair(program.p_offset, program.p_filesz);
    } else if (program.p_type == PT_LOAD && bytesFit && program.p_memsz != 0 &&
               program.p_memsz <= std::numeric_limits<std::uint64_t>::max() - program.p_vaddr) {
      // File bytes beyond the memory size are cut off, so that memorySize - fileSize cannot go
      // negative for users of the segment.
      headers.segments.push_back({program.p_vaddr, program.p_memsz, program.p_offset,
                                  std::min(program.p_filesz, program.p_memsz), program.p_flags});
    }
  }
  return headers;
}

std::optional<std::uint64_t> Notes::auxvValue(std::uint64_t type) const {
  for (const auto& [key, value] : auxv) {
    if (key == type) {
      return value;
    }
  }
  return std::nullopt;
}

// The pointer leads into `files`, so it is valid only while this object lives and that vector is
// unchanged.
const proc::Mapping* Notes::executableMapping() const {
  const auto entry = auxvValue(AT_ENTRY);
  if (!entry || !files) {
    return nullptr;
  }
  for (const proc::Mapping& mapping : *files) {
    if (*entry >= mapping.start && *entry < mapping.end) {
      return &mapping;
    }
  }
  return nullptr;
}

Notes parseNotes(std::span<const std::byte> notes) {
  Notes parsed;
  // The thread whose register sets come next: none before the first NT_PRSTATUS, and
  // none after one that was passed over. Reset before each thread is added, which may
  // move them.
  ThreadNote* current = nullptr;
  std::uint64_t offset = 0;
  while (notes.size() - offset >= sizeof(Elf64_Nhdr)) {
    const auto header = copyOf<Elf64_Nhdr>(notes, static_cast<std::size_t>(offset));
    // Sizes are 32-bit and the notes at most a few GiB: these sums cannot wrap.
    const std::uint64_t name = offset + sizeof header;
    const std::uint64_t descriptor = alignUp(name + header.n_namesz);
    if (descriptor > notes.size() || header.n_descsz > notes.size() - descriptor) {
      break;
    }
    const std::string_view owner(reinterpret_cast<const char*>(notes.data() + name),
                                 header.n_namesz);
    const auto bytes = notes.subspan(static_cast<std::size_t>(descriptor), header.n_descsz);
    // The padding after the last note may lie past the end: the loop then ends.
    offset = std::min<std::uint64_t>(alignUp(descriptor + header.n_descsz), notes.size());
    if (owner != std::string_view("CORE", 5)) {
      continue;  // "LINUX" notes: the extended register sets
    }
    switch (header.n_type) {
      case NT_PRSTATUS:
        current = nullptr;
        if (auto thread = threadNote(bytes)) {
          parsed.threads.push_back(*thread);
          current = &parsed.threads.back();
        }
        break;
      case NT_PRFPREG:
        if (current != nullptr && !current->floatingPoint) {
          current->floatingPoint = floatingPointNote(bytes);
        }
        break;
      case NT_PRPSINFO:
        if (!parsed.process) {
          parsed.process = processNote(bytes);
        }
        break;
      case NT_SIGINFO:
        if (!parsed.signal && bytes.size() >= sizeof(siginfo_t)) {
          parsed.signal = copyOf<siginfo_t>(bytes);
        }
        break;
      case NT_AUXV:
        if (parsed.auxv.empty()) {
          parsed.auxv = auxvEntries(bytes);
        }
        break;
      case NT_FILE:
        if (!parsed.files) {
          parsed.files = fileMappings(bytes);
        }
        break;
      default:
        break;
    }
  }
  return parsed;
}

}  // namespace talvenor::live::core
