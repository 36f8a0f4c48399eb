/*
 * Works out where an image's segments lie in memory and in its file, from a 64-bit little-endian
 * Mach-O or ELF file. Each public reader ends in readLayout, which picks the format by its magic
 * and passes the header to readMachO or readElf. Those load the command area or program header
 * table in one read, collect the segments and the link address, and let finish accept or refuse
 * the result. A malformed or unsupported file gives an absent layout, not a partial one. The
 * parsers are templates, so bytes in memory and an opened file go through the same checks.
 */
#include "talvenor/corpse/image_layout.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "talvenor/foundation/span_source.h"

namespace talvenor::corpse {
namespace {

constexpr std::uint32_t kMachOMagic64 = 0xFEEDFACF;
constexpr std::uint32_t kSegment64 = 0x19;
constexpr std::size_t kMachOHeaderSize = 32;
constexpr std::size_t kSegmentCommandSize = 72;
// Real load-command areas take a few kilobytes; this only stops a huge allocation.
constexpr std::uint32_t kMaxCommandBytes = 1u << 22;

constexpr std::array<std::byte, 4> kElfMagic{std::byte{0x7F}, std::byte{'E'}, std::byte{'L'},
                                             std::byte{'F'}};
constexpr std::size_t kElfHeaderSize = 64;
constexpr std::size_t kProgramHeaderSize = 56;
constexpr std::uint32_t kLoadSegment = 1;         // PT_LOAD
constexpr std::uint16_t kExtendedCount = 0xFFFF;  // PN_XNUM
constexpr std::uint64_t kMaxProgramHeaderBytes = 1u << 20;
constexpr std::uint64_t kPageSize = 0x1000;

// Assembles a little-endian value from its highest byte down, whatever the host's byte order or
// the alignment: bytes 34 12 give 0x12, then 0x1234. The caller must have checked that offset +
// width lies inside the span.
std::uint64_t load(std::span<const std::byte> bytes, std::size_t offset, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = width; i-- > 0;) {
    value = (value << 8) | std::to_integer<std::uint64_t>(bytes[offset + i]);
  }
  return value;
}
std::uint16_t load16(std::span<const std::byte> bytes, std::size_t offset) {
  return static_cast<std::uint16_t>(load(bytes, offset, 2));
}
std::uint32_t load32(std::span<const std::byte> bytes, std::size_t offset) {
  return static_cast<std::uint32_t>(load(bytes, offset, 4));
}
std::uint64_t load64(std::span<const std::byte> bytes, std::size_t offset) {
  return load(bytes, offset, 8);
}

// Compares by subtraction because offset and size come from the file and their sum could wrap.
bool fitsInFile(std::uint64_t offset, std::uint64_t size, std::uint64_t fileSize) {
  return offset <= fileSize && size <= fileSize - offset;
}

// The checks every format shares: file bytes within the file and the segment's memory,
// segments above the link address and inside the address space, and the total in bounds.
bool finish(ImageLayout& layout, std::uint64_t fileSize) {
  if (layout.segments.empty()) {
    return false;
  }
  std::uint64_t total = 0;
  for (const auto& segment : layout.segments) {
    // Zero-sized segments were dropped by both parsers, so memorySize - 1 cannot wrap here. The
    // total never passes kMaxImageMemory, which keeps the last subtraction from wrapping too.
    if (segment.fileSize > segment.memorySize ||
        !fitsInFile(segment.fileOffset, segment.fileSize, fileSize) ||
        segment.address < layout.linkAddress ||
        segment.memorySize - 1 > UINT64_MAX - segment.address ||
        segment.memorySize > kMaxImageMemory - total) {
      return false;
    }
    total += segment.memorySize;
  }
  return true;
}

template <typename Source>
std::optional<ImageLayout> readMachO(const Source& source, std::span<const std::byte> header) {
  const std::uint32_t count = load32(header, 16);
  const std::uint32_t commandBytes = load32(header, 20);
  // Checked against the file before anything is allocated for them.
  if (commandBytes > kMaxCommandBytes ||
      !fitsInFile(kMachOHeaderSize, commandBytes, source.size())) {
    return std::nullopt;
  }
  std::vector<std::byte> commands(commandBytes);
  if (!source.read(kMachOHeaderSize, commands)) {
    return std::nullopt;
  }
  ImageLayout layout;
  layout.format = ImageLayout::Format::machO;
  std::optional<std::uint64_t> textAddress;
  std::size_t offset = 0;
  for (std::uint32_t index = 0; index < count; ++index) {
    // The kind and size fields take 8 bytes. The offset never passes the end of the area, since
    // each size is checked against what remains before it is added.
    if (commands.size() - offset < 8) {
      return std::nullopt;
    }
    const std::uint32_t kind = load32(commands, offset);
    const std::uint32_t size = load32(commands, offset + 4);
    // A size below 8 would not even cover the command's own two fields, and a size of zero would
    // leave the loop on the same command.
    if (size < 8 || size > commands.size() - offset) {
      return std::nullopt;
    }
    if (kind == kSegment64) {
      if (size < kSegmentCommandSize) {
        return std::nullopt;
      }
      const auto nameBytes = std::span(commands).subspan(offset + 8, 16);
      std::string_view name(reinterpret_cast<const char*>(nameBytes.data()), nameBytes.size());
      // The name field is 16 bytes padded with NULs, and a name that fills it has no terminator.
      // Then find gives npos and substr keeps all 16.
      name = name.substr(0, name.find('\0'));
      const std::uint64_t vmaddr = load64(commands, offset + 24);
      const std::uint64_t vmsize = load64(commands, offset + 32);
      if (name == "__TEXT" && !textAddress) {
        textAddress = vmaddr;
      }
      // __PAGEZERO reserves addresses below the image and maps no content. Kept, it would lie
      // below the link address and make finish refuse the whole layout.
      if (name != "__PAGEZERO" && vmsize != 0) {
        layout.segments.push_back({.address = vmaddr,
                                   .memorySize = vmsize,
                                   .fileOffset = load64(commands, offset + 40),
                                   .fileSize = load64(commands, offset + 48)});
      }
    }
    offset += size;
  }
  // Without __TEXT nothing says where the header, and so the base address, lies.
  if (!textAddress) {
    return std::nullopt;
  }
  layout.linkAddress = *textAddress;
  if (!finish(layout, source.size())) {
    return std::nullopt;
  }
  return layout;
}

template <typename Source>
std::optional<ImageLayout> readElf(const Source& source, std::span<const std::byte> header) {
  constexpr std::uint8_t kClass64 = 2;
  constexpr std::uint8_t kLittleEndian = 1;
  if (std::to_integer<std::uint8_t>(header[4]) != kClass64 ||
      std::to_integer<std::uint8_t>(header[5]) != kLittleEndian) {
    return std::nullopt;
  }
  const std::uint64_t tableOffset = load64(header, 32);
  const std::uint16_t entrySize = load16(header, 54);
  const std::uint16_t count = load16(header, 56);
  // Widened before multiplying, so that two large 16-bit values cannot overflow int.
  const std::uint64_t tableSize = std::uint64_t{entrySize} * count;
  // The entry size is the stride of the loop below, so it may be larger than the fields read here
  // but not smaller. PN_XNUM means that the real count is stored elsewhere, in the first section
  // header, and such files are refused.
  if (entrySize < kProgramHeaderSize || count == 0 || count == kExtendedCount ||
      tableSize > kMaxProgramHeaderBytes || !fitsInFile(tableOffset, tableSize, source.size())) {
    return std::nullopt;
  }
  std::vector<std::byte> table(static_cast<std::size_t>(tableSize));
  if (!source.read(tableOffset, table)) {
    return std::nullopt;
  }
  ImageLayout layout;
  layout.format = ImageLayout::Format::elf;
  std::optional<std::uint64_t> lowest;
  for (std::size_t entry = 0; entry < table.size(); entry += entrySize) {
    if (load32(table, entry) != kLoadSegment) {
      continue;
    }
    const std::uint64_t vaddr = load64(table, entry + 16);
    const std::uint64_t memorySize = load64(table, entry + 40);
    // Taken before the size test, so an empty load segment still counts towards the link address
    // although it is not listed.
    lowest = std::min(lowest.value_or(vaddr), vaddr);
    if (memorySize != 0) {
      layout.segments.push_back({.address = vaddr,
                                 .memorySize = memorySize,
                                 .fileOffset = load64(table, entry + 8),
                                 .fileSize = load64(table, entry + 32)});
    }
  }
  if (!lowest) {
    return std::nullopt;
  }
  // Rounded down to a page, as loading maps whole pages: a lowest address of 0x401234 gives
  // 0x401000.
  layout.linkAddress = *lowest & ~(kPageSize - 1);
  if (!finish(layout, source.size())) {
    return std::nullopt;
  }
  return layout;
}

template <typename Source>
std::optional<ImageLayout> readLayout(const Source& source) {
  std::array<std::byte, kElfHeaderSize> header{};
  static_assert(kElfHeaderSize >= kMachOHeaderSize);
  // The magic is read alone first, so a Mach-O file shorter than the 64-byte ELF header can still
  // be recognised. Its 32 header bytes are read only once the magic matches.
  if (source.size() >= kMachOHeaderSize && source.read(0, std::span(header).first(4)) &&
      load32(header, 0) == kMachOMagic64) {
    if (!source.read(0, std::span(header).first(kMachOHeaderSize))) {
      return std::nullopt;
    }
    return readMachO(source, std::span<const std::byte>(header).first(kMachOHeaderSize));
  }
  if (source.size() >= kElfHeaderSize && source.read(0, header) &&
      std::equal(kElfMagic.begin(), kElfMagic.end(), header.begin())) {
    return readElf(source, header);
  }
  return std::nullopt;
}

}  // namespace

// The span from the link address to the end of the highest segment, gaps included. It works with
// the last byte, not the end, because a segment may finish at the very top of the address space.
// With link address 0x400000 and a segment of 0x2000 bytes at 0x401000, the last byte is 0x402FFF
// and the result 0x3000.
std::uint64_t ImageLayout::extent() const {
  std::uint64_t end = linkAddress;
  for (const auto& segment : segments) {
    // Segments were checked to end inside the address space when the layout was read.
    end = std::max(end, segment.address + (segment.memorySize - 1));
  }
  if (segments.empty()) {
    return 0;
  }
  const std::uint64_t last = end - linkAddress;
  // A span of the full 64-bit range would wrap to 0 when 1 is added, so it stays at the maximum.
  return last == UINT64_MAX ? UINT64_MAX : last + 1;
}

std::optional<ImageLayout> readImageLayout(std::span<const std::byte> file) {
  return readLayout(files::SpanSource(file));
}

std::optional<ImageLayout> readImageLayout(const std::filesystem::path& file) {
  const auto reader = files::RegularFile::open(file);
  if (!reader) {
    return std::nullopt;
  }
  return readImageLayout(*reader);
}

std::optional<ImageLayout> readImageLayout(const files::RegularFile& file) {
  return readLayout(file);
}

}  // namespace talvenor::corpse
