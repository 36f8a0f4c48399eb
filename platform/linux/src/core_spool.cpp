#include "talvenor/linux/core_spool.h"

#include <elf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>

#include "core_layout.h"

namespace talvenor::live {
namespace {

constexpr std::size_t kBufferBytes = std::size_t{1} << 20;
constexpr std::uint64_t kPageSize = 0x1000;
// The System V ABI lets a leaf function use 128 bytes below the stack pointer.
constexpr std::uint64_t kRedZone = 128;
constexpr std::uint64_t kMaxStackBytes = std::uint64_t{8} << 20;
constexpr std::uint64_t kMaxHeaderBytes = std::uint64_t{64} << 10;
constexpr std::uint64_t kMaxDataBytes = std::uint64_t{64} << 20;
constexpr std::uint64_t kMaxSmallAnonymous = std::uint64_t{1} << 20;
// Of a larger anonymous segment, its lowest bytes. Mappings are placed top-down, so a
// small one made late (the C library's abort message, mapped as the process aborts) that
// the kernel merged into a neighbour lies at the start of the merged segment.
constexpr std::uint64_t kAnonymousHeadBytes = std::uint64_t{64} << 10;
// Of the rest of the larger anonymous segments, at most this much in all. They are the heap
// of a larger program (or a sanitizer's allocator), where an uncaught exception's object
// and its message lie.
constexpr std::uint64_t kAnonymousRestBytes = std::uint64_t{64} << 20;

// The input, read forward once; every byte read goes to the sink.
class Input {
 public:
  Input(int descriptor, const CoreSink& sink) : descriptor_(descriptor), sink_(sink) {
    struct stat status {};
    // A file's bytes that nobody wants are passed over by seeking.
    if (!sink_ && ::fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode) &&
        ::lseek(descriptor, 0, SEEK_CUR) == 0) {
      seekableSize_ = static_cast<std::uint64_t>(status.st_size);
    }
  }

  std::uint64_t position() const { return position_; }

  // Fills `out` as far as the input goes; returns how far.
  std::size_t readUpTo(std::span<std::byte> out) {
    std::size_t done = 0;
    while (done < out.size()) {
      const std::size_t got = next(out.subspan(done));
      if (got == 0) {
        break;
      }
      done += got;
    }
    return done;
  }
  // Fills `out`, or returns false at the end of the input.
  bool read(std::span<std::byte> out) { return readUpTo(out) == out.size(); }

  // Passes over up to `count` bytes; returns how many there were.
  std::uint64_t skip(std::uint64_t count) {
    if (seekableSize_) {
      const std::uint64_t available = *seekableSize_ > position_ ? *seekableSize_ - position_ : 0;
      const std::uint64_t skipped = std::min(count, available);
      if (skipped != 0 && ::lseek(descriptor_, static_cast<off_t>(skipped), SEEK_CUR) >= 0) {
        position_ += skipped;
        return skipped;
      }
      if (skipped == 0) {
        return 0;
      }
      seekableSize_.reset();  // a seek that failed: read on
    }
    std::uint64_t done = 0;
    while (done < count) {
      const std::size_t got = next(std::span(buffer_).first(
          static_cast<std::size_t>(std::min<std::uint64_t>(count - done, buffer_.size()))));
      if (got == 0) {
        break;
      }
      done += got;
    }
    return done;
  }

  // Copies up to `count` bytes to `write`; returns how many there were.
  template <typename Write>
  std::uint64_t copy(std::uint64_t count, const Write& write) {
    std::uint64_t done = 0;
    while (done < count) {
      const std::size_t got = next(std::span(buffer_).first(
          static_cast<std::size_t>(std::min<std::uint64_t>(count - done, buffer_.size()))));
      if (got == 0) {
        break;
      }
      write(std::span<const std::byte>(buffer_.data(), got));
      done += got;
    }
    return done;
  }

 private:
  std::size_t next(std::span<std::byte> out) {
    for (;;) {
      const ssize_t got = ::read(descriptor_, out.data(), out.size());
      if (got < 0 && errno == EINTR) {
        continue;
      }
      if (got <= 0) {
        return 0;
      }
      const auto count = static_cast<std::size_t>(got);
      position_ += count;
      if (sink_) {
        sink_(out.first(count));
      }
      return count;
    }
  }

  int descriptor_;
  const CoreSink& sink_;
  std::optional<std::uint64_t> seekableSize_;
  std::uint64_t position_ = 0;
  std::vector<std::byte> buffer_ = std::vector<std::byte>(kBufferBytes);
};

// The spool, written forward; after a failed write nothing more is written.
class Output {
 public:
  explicit Output(int descriptor) : descriptor_(descriptor) {}
  bool failed() const { return failed_; }
  void write(std::span<const std::byte> bytes) {
    while (!failed_ && !bytes.empty()) {
      const ssize_t written = ::write(descriptor_, bytes.data(), bytes.size());
      if (written < 0 && errno == EINTR) {
        continue;
      }
      if (written <= 0) {
        failed_ = true;
        return;
      }
      bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
  }
  template <typename T>
  void writeValue(const T& value) {
    write(std::as_bytes(std::span(&value, 1)));
  }

 private:
  int descriptor_;
  bool failed_ = false;
};

// What is kept of a segment, in order of precedence.
enum class Kind { stack, header, data, anonymous, anonymousHead, none };

// One program header of the spool: `kept` bytes of memory from `address` copied from
// the input at `inputOffset`, the rest of `memorySize` left out.
struct Piece {
  std::uint64_t address = 0;
  std::uint64_t memorySize = 0;
  std::uint64_t kept = 0;
  std::uint64_t inputOffset = 0;
  std::uint32_t flags = 0;
};

// A part of a segment's core bytes that a report needs.
struct Want {
  Kind kind = Kind::none;
  std::uint64_t from = 0;  // address
  std::uint64_t size = 0;
};

std::uint64_t pageDown(std::uint64_t value) {
  return value & ~(kPageSize - 1);
}

// The mappings of files, by address, and questions about a segment's place among them.
class FileMap {
 public:
  explicit FileMap(std::vector<proc::Mapping> mappings) : mappings_(std::move(mappings)) {
    std::sort(mappings_.begin(), mappings_.end(),
              [](const auto& a, const auto& b) { return a.start < b.start; });
    for (const proc::Mapping& mapping : mappings_) {
      ends_.push_back(mapping.end);
    }
    std::sort(ends_.begin(), ends_.end());
  }
  // The mapping that overlaps [start, end), if any: the last one to start below its end
  // (the kernel's mappings do not overlap one another).
  const proc::Mapping* overlapping(std::uint64_t start, std::uint64_t end) const {
    auto found = std::lower_bound(mappings_.begin(), mappings_.end(), end,
                                  [](const auto& m, std::uint64_t at) { return m.start < at; });
    if (found == mappings_.begin()) {
      return nullptr;
    }
    --found;
    return found->end > start ? &*found : nullptr;
  }
  bool endsAt(std::uint64_t address) const {
    return std::binary_search(ends_.begin(), ends_.end(), address);
  }

 private:
  std::vector<proc::Mapping> mappings_;
  std::vector<std::uint64_t> ends_;
};

// `stackPointers` sorted.
Want wantOf(const core::Segment& segment, const std::vector<std::uint64_t>& stackPointers,
            const FileMap& files, std::optional<std::uint64_t> vdso) {
  if (segment.fileSize == 0) {
    return {};
  }
  const std::uint64_t held = segment.address + segment.fileSize;  // end of the core bytes
  // The lowest stack pointer in the segment: its frames and those above it are kept.
  const auto lowest = std::lower_bound(stackPointers.begin(), stackPointers.end(), segment.address);
  if (lowest != stackPointers.end() && *lowest < segment.end()) {
    const std::uint64_t from =
        std::max(pageDown(*lowest > kRedZone ? *lowest - kRedZone : 0), segment.address);
    if (from >= held) {
      return {};
    }
    return {Kind::stack, from, std::min(held - from, kMaxStackBytes)};
  }
  const std::uint64_t size = segment.fileSize;
  if (vdso && segment.contains(*vdso) && size <= kMaxSmallAnonymous) {
    return {Kind::header, segment.address, size};
  }
  const proc::Mapping* file = files.overlapping(segment.address, segment.end());
  if (file != nullptr) {
    const bool firstPages = file->start == segment.address && file->offset == 0;
    // Written data; and read-only data past a file's first pages, which the kernel dumps
    // only when it was written once: the relocated part of a library (its global offset
    // table, through which thread-local variables are found) is on disk unrelocated.
    const bool written =
        (segment.flags & PF_W) != 0 || (!firstPages && (segment.flags & PF_X) == 0);
    if (written && size <= kMaxDataBytes) {
      return {Kind::data, segment.address, size};
    }
    if (firstPages) {
      return {Kind::header, segment.address, std::min(size, kMaxHeaderBytes)};
    }
    return {};
  }
  if ((segment.flags & PF_W) != 0 && files.endsAt(segment.address) && size <= kMaxDataBytes) {
    return {Kind::data, segment.address, size};
  }
  if (size <= kMaxSmallAnonymous) {
    return {Kind::anonymous, segment.address, size};
  }
  return {Kind::anonymousHead, segment.address, kAnonymousHeadBytes};
}

// The spool's program headers: what is kept of each segment within the limit, by
// precedence, and the parts the kernel left out. Pieces whose bytes would have to be read
// before the notes' end or before the previous piece's (which no core the kernel writes
// has) are not kept.
std::vector<Piece> planOf(const std::vector<core::Segment>& segments, const core::Notes& notes,
                          std::uint64_t dataStart, std::uint64_t limit) {
  const FileMap files(notes.files.value_or(std::vector<proc::Mapping>{}));
  const auto vdso = notes.auxvValue(AT_SYSINFO_EHDR);
  std::vector<std::uint64_t> stackPointers;
  for (const core::ThreadNote& thread : notes.threads) {
    stackPointers.push_back(thread.registers.frame.sp);
  }
  std::sort(stackPointers.begin(), stackPointers.end());
  std::vector<Want> wants;
  wants.reserve(segments.size());
  for (const core::Segment& segment : segments) {
    wants.push_back(wantOf(segment, stackPointers, files, vdso));
  }
  // The limit goes to stacks first, then headers, data, small anonymous segments and the
  // heads of large ones; a stack that does not fit whole keeps its part nearest the stack
  // pointer.
  std::uint64_t left = limit;
  for (const Kind kind :
       {Kind::stack, Kind::header, Kind::data, Kind::anonymous, Kind::anonymousHead}) {
    for (Want& want : wants) {
      if (want.kind != kind) {
        continue;
      }
      if (want.size > left) {
        want.size = kind == Kind::stack ? left : 0;
      }
      left -= want.size;
    }
  }
  // Last, the rest of the larger anonymous segments, lowest first, from their kept heads on.
  std::uint64_t rest = std::min(left, kAnonymousRestBytes);
  for (std::size_t i = 0; i < wants.size() && rest > 0; ++i) {
    Want& want = wants[i];
    if (want.kind == Kind::anonymousHead && want.size != 0) {
      const std::uint64_t more = std::min(segments[i].fileSize - want.size, rest);
      want.size += more;
      rest -= more;
    }
  }
  std::vector<Piece> pieces;
  std::uint64_t readFrom = dataStart;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const core::Segment& segment = segments[i];
    Want want = wants[i];
    const std::uint64_t inputOffset = segment.fileOffset + (want.from - segment.address);
    if (want.size != 0 && inputOffset < readFrom) {
      want.size = 0;
    }
    if (want.size != 0) {
      const bool whole = want.from == segment.address && want.size == segment.fileSize;
      pieces.push_back({want.from, whole ? segment.memorySize : want.size, want.size, inputOffset,
                        segment.flags});
      readFrom = inputOffset + want.size;
      if (whole) {
        continue;
      }
    }
    if (segment.fileSize < segment.memorySize) {
      pieces.push_back({segment.address + segment.fileSize, segment.memorySize - segment.fileSize,
                        0, 0, segment.flags});
    }
  }
  return pieces;
}

}  // namespace

std::variant<SpooledCore, std::string> spoolCore(int input, int spool, const CoreSink& sink,
                                                 std::uint64_t memoryLimit) {
  Input in(input, sink);
  Output out(spool);
  std::array<std::byte, core::kElfHeaderSize> headerBytes{};
  if (!in.read(headerBytes)) {
    return std::string("shorter than an ELF header");
  }
  auto parsedHeader = core::parseElfHeader(headerBytes);
  if (const auto* defect = std::get_if<std::string>(&parsedHeader)) {
    return *defect;
  }
  const core::ElfHeader header = std::get<core::ElfHeader>(parsedHeader);
  const std::uint64_t beforeTable = header.programHeaders - core::kElfHeaderSize;
  if (in.skip(beforeTable) != beforeTable) {
    return std::string("a core file cut short before its program headers");
  }
  std::array<std::byte, core::kProgramHeaderSize> firstProgram{};
  if (!in.read(firstProgram)) {
    return std::string("a core file cut short before its program headers");
  }
  // The section header that would hold an extended count comes last: the notes' offset
  // tells it here.
  const auto count = core::programHeaderCount(header, firstProgram, std::nullopt);
  if (!count) {
    return std::string("a core file whose number of program headers cannot be told");
  }
  std::vector<std::byte> table(static_cast<std::size_t>(*count) * core::kProgramHeaderSize);
  std::copy(firstProgram.begin(), firstProgram.end(), table.begin());
  if (!in.read(std::span(table).subspan(core::kProgramHeaderSize))) {
    return std::string("a core file cut short in its program headers");
  }
  const core::ProgramHeaders headers = core::parseProgramHeaders(table);
  table = {};
  if (!headers.notes || headers.notes->first < in.position()) {
    return std::string("a core file without notes after its program headers");
  }
  const auto [notesOffset, notesClaimed] = *headers.notes;
  in.skip(notesOffset - in.position());
  if (in.position() != notesOffset) {
    return std::string("a core file cut short before its notes");
  }
  // Notes cut short are read as far as they go, as a core file's would be.
  std::vector<std::byte> noteBytes(
      static_cast<std::size_t>(std::min(notesClaimed, core::kMaxNotesBytes)));
  const std::uint64_t notesRead = in.readUpTo(noteBytes);
  noteBytes.resize(static_cast<std::size_t>(notesRead));
  in.skip(notesOffset + notesClaimed - in.position());
  const core::Notes notes = core::parseNotes(noteBytes);
  if (notes.threads.empty()) {
    return std::string(notesRead < notesClaimed
                           ? "a core file cut short before its notes"
                           : "a core file without threads (no NT_PRSTATUS note)");
  }

  const std::vector<Piece> pieces =
      planOf(headers.segments, notes, notesOffset + notesClaimed, memoryLimit);
  const std::uint64_t programCount = pieces.size() + 1;
  const bool extended = programCount >= PN_XNUM;
  const std::uint64_t notesAt = core::kElfHeaderSize + programCount * core::kProgramHeaderSize;
  const std::uint64_t sectionAt = notesAt + noteBytes.size();
  std::uint64_t dataAt = sectionAt + (extended ? core::kSectionHeaderSize : 0);

  Elf64_Ehdr spoolHeader;
  std::memcpy(&spoolHeader, headerBytes.data(), sizeof spoolHeader);
  spoolHeader.e_phoff = core::kElfHeaderSize;
  spoolHeader.e_phnum = extended ? PN_XNUM : static_cast<Elf64_Half>(programCount);
  spoolHeader.e_shoff = extended ? sectionAt : 0;
  spoolHeader.e_shentsize = extended ? core::kSectionHeaderSize : 0;
  spoolHeader.e_shnum = extended ? 1 : 0;
  spoolHeader.e_shstrndx = SHN_UNDEF;
  out.writeValue(spoolHeader);
  Elf64_Phdr noteHeader{};
  noteHeader.p_type = PT_NOTE;
  noteHeader.p_offset = notesAt;
  noteHeader.p_filesz = noteBytes.size();
  noteHeader.p_align = 4;
  out.writeValue(noteHeader);
  for (const Piece& piece : pieces) {
    Elf64_Phdr program{};
    program.p_type = PT_LOAD;
    program.p_flags = piece.flags;
    program.p_offset = dataAt;
    program.p_vaddr = piece.address;
    program.p_filesz = piece.kept;
    program.p_memsz = piece.memorySize;
    program.p_align = kPageSize;
    out.writeValue(program);
    dataAt += piece.kept;
  }
  out.write(noteBytes);
  if (extended) {
    Elf64_Shdr section{};
    section.sh_info = static_cast<Elf64_Word>(programCount);
    out.writeValue(section);
  }
  noteBytes = {};

  SpooledCore spooled;
  bool whole = true;
  for (const Piece& piece : pieces) {
    if (piece.kept == 0) {
      continue;
    }
    const std::uint64_t gap = piece.inputOffset - in.position();
    if (in.skip(gap) != gap) {
      whole = false;
      break;
    }
    const std::uint64_t copied =
        in.copy(piece.kept, [&out](std::span<const std::byte> bytes) { out.write(bytes); });
    spooled.memoryKept += copied;
    if (copied != piece.kept) {
      whole = false;
      break;
    }
  }
  std::uint64_t promised = notesOffset + notesClaimed;
  for (const core::Segment& segment : headers.segments) {
    promised = std::max(promised, segment.fileOffset + segment.fileSize);
  }
  if (whole && in.position() < promised) {
    const std::uint64_t rest = promised - in.position();
    whole = in.skip(rest) == rest;
  }
  if (sink) {
    in.skip(std::numeric_limits<std::uint64_t>::max());  // the rest, for the copy
  }
  spooled.bytesRead = in.position();
  spooled.complete = whole && !out.failed();
  if (notes.process) {
    spooled.pid = notes.process->pid;
    spooled.processName = notes.process->name;
  }
  for (const core::ThreadNote& thread : notes.threads) {
    spooled.threadIds.push_back(thread.tid);
  }
  if (const proc::Mapping* executable = notes.executableMapping()) {
    spooled.executable = executable->path + (executable->deleted ? " (deleted)" : "");
  }
  return spooled;
}

}  // namespace talvenor::live
