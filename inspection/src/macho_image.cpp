#include "talvenor/inspection/macho_image.h"

#include <algorithm>
#include <limits>
#include <span>

#include "little_endian.h"
#include "talvenor/inspection/macho_format.h"
#include "talvenor/utf8.h"

namespace talvenor {
namespace {

using Bytes = std::span<const std::byte>;

std::optional<std::uint32_t> u32(Bytes bytes, std::uint64_t offset) {
  auto value = littleEndian(bytes, offset, 4);
  if (!value) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(*value);
}

std::optional<std::uint64_t> u64(Bytes bytes, std::uint64_t offset) {
  return littleEndian(bytes, offset, 8);
}

// A fixed-width name field: its 16 bytes clipped at the end of the bytes, cut at the
// first zero byte, decoded with repair.
std::string nameAt(Bytes bytes, std::uint64_t offset) {
  // Checked first because bytes.size() - offset below would wrap for an offset past the end.
  if (offset >= bytes.size()) {
    return {};
  }
  auto field = bytes.subspan(static_cast<std::size_t>(offset),
                             std::min<std::size_t>(macho::kNameSize, bytes.size() - offset));
  // A name that fills the whole field has no zero byte; the search then gives the end and every
  // byte is kept.
  const auto zero = std::find(field.begin(), field.end(), std::byte{0});
  field = field.first(static_cast<std::size_t>(zero - field.begin()));
  return repairUtf8(std::string_view(reinterpret_cast<const char*>(field.data()), field.size()));
}

// The offset counts from the start of the command area, not from the header, and the size includes
// the command's own head.
struct Command {
  std::uint32_t kind;
  std::size_t offset;
  std::size_t size;
};

// Hands each well-formed load command to `visit` until it returns false, a command is
// shorter than its own head or runs past the area, or `countLimit` commands were seen.
template <typename Visit>
void walk(Bytes commands, std::optional<std::uint32_t> countLimit, Visit visit) {
  std::size_t offset = 0;
  for (std::uint64_t seen = 0; !countLimit || seen < *countLimit; ++seen) {
    // The offset never passes the end of the area, because each step is checked before it is
    // taken. Exactly at the end both reads are absent and the walk stops.
    const auto kind = u32(commands, offset + macho::command::kKind);
    const auto size = u32(commands, offset + macho::command::kCommandSize);
    if (!kind || !size) {
      return;
    }
    // The lower bound also keeps the walk moving: with a size of 0 the offset would stay put, and
    // a walk without a count limit would not end. As for the upper bound, a command at offset 72
    // of a 100-byte area may be at most 28 bytes long.
    if (*size < macho::command::kSize || *size > commands.size() - offset) {
      return;
    }
    if (!visit(Command{*kind, offset, *size})) {
      return;
    }
    offset += *size;
  }
}

// The address is the linked one, before the slide. The section count is whatever the image states,
// so a loop over it needs its own bound.
struct SegmentCommand {
  std::string name;
  std::uint64_t address;
  std::uint64_t size;
  std::uint32_t sectionCount;
};

// The fixed part of a segment command; absent for another kind of command or for one
// whose size does not cover its fixed part, which is skipped.
std::optional<SegmentCommand> segmentAt(Bytes commands, const Command& command) {
  if (command.kind != macho::kSegment64 || command.size < macho::segment::kFixedSize) {
    return std::nullopt;
  }
  // The walk keeps every command inside the area, so the fixed part is there.
  const std::uint64_t at = command.offset;
  return SegmentCommand{nameAt(commands, at + macho::segment::kName),
                        u64(commands, at + macho::segment::kAddress).value_or(0),
                        u64(commands, at + macho::segment::kSize).value_or(0),
                        u32(commands, at + macho::segment::kSectionCount).value_or(0)};
}

}  // namespace

std::optional<MachOImage> MachOImage::make(const TaskMemory& memory, std::uint64_t baseAddress) {
  // Keeps the address just past the header, where the commands are read, from wrapping.
  if (baseAddress > std::numeric_limits<std::uint64_t>::max() - macho::header::kSize) {
    return std::nullopt;
  }
  const auto header = memory.read(baseAddress, static_cast<std::ptrdiff_t>(macho::header::kSize));
  if (!header) {
    return std::nullopt;
  }
  const Bytes head(*header);
  // An absent value compares unequal too, so this one test covers both a missing and a different
  // magic number.
  if (u32(head, macho::header::kMagic) != macho::kMagic64) {
    return std::nullopt;
  }
  const std::uint32_t commandCount = u32(head, macho::header::kCommandCount).value_or(0);
  const std::uint32_t commandsSize = u32(head, macho::header::kCommandsSize).value_or(0);
  // The size is bounded before the read, which allocates the full count up front.
  if (commandCount == 0 || commandsSize == 0 || commandsSize >= macho::header::kCommandsSizeLimit) {
    return std::nullopt;
  }
  auto commands = memory.read(baseAddress + macho::header::kSize, commandsSize);
  if (!commands) {
    return std::nullopt;
  }

  MachOImage image(memory, baseAddress, u32(head, macho::header::kFileType).value_or(0),
                   std::move(*commands));
  // Walks the image's own copy, since the local commands were moved from. The header's count
  // bounds this search only; the other walks run to the end of the area.
  walk(image.commands_, commandCount, [&](const Command& command) {
    const auto segment = segmentAt(image.commands_, command);
    if (segment && segment->name == "__TEXT") {
      // The subtraction is modulo 2^64 and the cast gives it a sign: loaded at 0x1000 but linked
      // at 0x3000, the slide is -0x2000. The first __TEXT segment decides, and the walk ends
      // there.
      image.slide_ = static_cast<std::int64_t>(baseAddress - segment->address);
      return false;
    }
    return true;
  });
  return image;
}

bool MachOImage::isExecutable() const {
  return fileType_ == macho::kFileTypeExecute;
}

std::vector<MachOImage::Segment> MachOImage::segments() const {
  std::vector<Segment> result;
  walk(commands_, std::nullopt, [&](const Command& command) {
    if (auto segment = segmentAt(commands_, command)) {
      // Adding the slide as an unsigned number undoes a negative one by wrapping: 0x3000 with a
      // slide of -0x2000 gives 0x1000.
      result.push_back(Segment{std::move(segment->name),
                               segment->address + static_cast<std::uint64_t>(slide_),
                               segment->size});
    }
    return true;
  });
  return result;
}

std::vector<MachOImage::Section> MachOImage::sections() const {
  std::vector<Section> result;
  const Bytes commands(commands_);
  walk(commands, std::nullopt, [&](const Command& command) {
    const auto segment = segmentAt(commands, command);
    if (!segment) {
      return true;
    }
    // The records are bounded by the area, not by the command's own size.
    for (std::uint64_t i = 0; i < segment->sectionCount; ++i) {
      const std::uint64_t record =
          command.offset + macho::segment::kFixedSize + macho::section::kSize * i;
      // Stops a section count larger than the area can hold. Only this segment's list ends here;
      // the walk goes on to the next command.
      if (record + macho::section::kSize > commands.size()) {
        break;
      }
      // The segment name comes from the enclosing command, not from the section's record.
      result.push_back(Section{segment->name, nameAt(commands, record + macho::section::kName),
                               u64(commands, record + macho::section::kAddress).value_or(0) +
                                   static_cast<std::uint64_t>(slide_),
                               u64(commands, record + macho::section::kContentSize).value_or(0)});
    }
    return true;
  });
  return result;
}

// The first match in load command order wins, and without a segment name any segment will do. The
// list is built anew for this call, so the match can be moved out of it.
std::optional<MachOImage::Section> MachOImage::section(std::string_view name,
                                                       std::optional<std::string_view> in) const {
  for (Section& candidate : sections()) {
    if (candidate.name == name && (!in || candidate.segment == *in)) {
      return std::move(candidate);
    }
  }
  return std::nullopt;
}

// Expects a section from sections() or section(), whose address already includes the slide. An
// empty section gives an absent result, not an empty vector.
std::optional<std::vector<std::byte>> MachOImage::contents(const Section& section) const {
  if (section.size == 0 || section.size > macho::section::kContentSizeMax) {
    return std::nullopt;
  }
  return memory_.read(section.address, static_cast<std::ptrdiff_t>(section.size));
}

std::optional<UUID> MachOImage::uuid() const {
  std::optional<UUID> result;
  const Bytes commands(commands_);
  walk(commands, std::nullopt, [&](const Command& command) {
    // The whole record must lie inside the area, or the subspan below would reach past it. A
    // record that does not fit is passed over and the search continues.
    if (command.kind != macho::kUUID || command.offset + macho::uuid::kSize > commands.size()) {
      return true;
    }
    UUID id;
    const auto bytes = commands.subspan(command.offset + macho::uuid::kBytes, id.bytes.size());
    std::transform(bytes.begin(), bytes.end(), id.bytes.begin(),
                   [](std::byte b) { return std::to_integer<std::uint8_t>(b); });
    result = id;
    return false;
  });
  return result;
}

}  // namespace talvenor
