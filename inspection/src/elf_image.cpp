#include "talvenor/inspection/elf_image.h"

#include <algorithm>
#include <array>
#include <limits>
#include <span>
#include <string>
#include <system_error>
#include <tuple>

#include "little_endian.h"
#include "talvenor/inspection/elf_format.h"
#include "talvenor/foundation/regular_file.h"
#include "talvenor/utf8.h"

namespace talvenor {
namespace {

using Bytes = std::span<const std::byte>;

std::uint16_t u16(Bytes bytes, std::uint64_t offset) {
  return static_cast<std::uint16_t>(littleEndian(bytes, offset, 2).value_or(0));
}

std::uint32_t u32(Bytes bytes, std::uint64_t offset) {
  return static_cast<std::uint32_t>(littleEndian(bytes, offset, 4).value_or(0));
}

std::uint64_t u64(Bytes bytes, std::uint64_t offset) {
  return littleEndian(bytes, offset, 8).value_or(0);
}

bool isElf64LittleEndian(Bytes header) {
  static constexpr std::array<std::byte, elf::header::kMagicSize> kMagic = {
      std::byte{0x7F}, std::byte{'E'}, std::byte{'L'}, std::byte{'F'}};
  return header.size() >= elf::header::kSize &&
         std::equal(kMagic.begin(), kMagic.end(), header.begin() + elf::header::kMagic) &&
         std::to_integer<std::uint8_t>(header[elf::header::kClass]) == elf::header::kClass64 &&
         std::to_integer<std::uint8_t>(header[elf::header::kData]) ==
             elf::header::kDataLittleEndian;
}

// The zero-terminated name at `offset` of the name table, cut at the table's end.
std::string nameAt(Bytes names, std::uint64_t offset) {
  if (offset >= names.size()) {
    return {};
  }
  const auto rest = names.subspan(static_cast<std::size_t>(offset));
  const auto zero = std::find(rest.begin(), rest.end(), std::byte{0});
  return repairUtf8(std::string_view(reinterpret_cast<const char*>(rest.data()),
                                     static_cast<std::size_t>(zero - rest.begin())));
}

// Symbol tables (Elf64_Sym) and the section fields that locate them. The image reader
// looks at nothing else of them.
namespace symbols {
inline constexpr std::size_t kSectionType = 4;   // Elf64_Shdr.sh_type
inline constexpr std::size_t kSectionLink = 40;  // sh_link: the table's string table
inline constexpr std::size_t kSectionEntrySize = 56;
inline constexpr std::uint32_t kTypeSymbolTable = 2;      // SHT_SYMTAB
inline constexpr std::uint32_t kTypeDynamicSymbols = 11;  // SHT_DYNSYM

inline constexpr std::size_t kEntrySize = 24;
inline constexpr std::size_t kName = 0;
inline constexpr std::size_t kInfo = 4;  // the low four bits are the type
inline constexpr std::size_t kSectionIndex = 6;
inline constexpr std::size_t kValue = 8;
inline constexpr std::uint8_t kTypeThreadLocal = 6;  // STT_TLS: its value is no address
inline constexpr std::uint16_t kUndefined = 0;       // SHN_UNDEF

// A symbol table or its string table larger than this is not read.
inline constexpr std::uint64_t kTableSizeMax = 0x4000000;
}  // namespace symbols

// What the file's section table tells.
struct FileTables {
  std::vector<ImageSection> sections;
  std::optional<elf::SymbolTableLocation> dynamicSymbols;  // .dynsym
  std::optional<elf::SymbolTableLocation> symbols;         // .symtab
};

// The first 16 bytes of the descriptor of the first GNU build-id note among `notes`,
// in which the descriptor and the next note start at offsets rounded up to `alignment`
// (the notes start at an offset so aligned).
std::optional<UUID> buildIdIn(Bytes notes, std::uint64_t alignment) {
  const auto aligned = [&](std::uint64_t at) { return (at + alignment - 1) & ~(alignment - 1); };
  static constexpr std::array<std::byte, 4> kGnu = {std::byte{'G'}, std::byte{'N'}, std::byte{'U'},
                                                    std::byte{0}};
  constexpr std::size_t kIdSize = std::tuple_size_v<decltype(UUID::bytes)>;
  std::uint64_t offset = 0;
  while (notes.size() - offset >= elf::note::kHeaderSize) {
    const std::uint64_t nameSize = u32(notes, offset + elf::note::kNameSize);
    const std::uint64_t descriptorSize = u32(notes, offset + elf::note::kDescriptorSize);
    const std::uint32_t type = u32(notes, offset + elf::note::kType);
    // Sizes are 32-bit, so these sums cannot wrap.
    const std::uint64_t name = offset + elf::note::kHeaderSize;
    const std::uint64_t descriptor = aligned(name + nameSize);
    if (descriptor > notes.size() || descriptorSize > notes.size() - descriptor) {
      return std::nullopt;
    }
    if (type == elf::note::kGnuBuildId && nameSize == kGnu.size() && descriptorSize >= kIdSize &&
        std::equal(kGnu.begin(), kGnu.end(), notes.begin() + static_cast<std::ptrdiff_t>(name))) {
      UUID id;
      const auto bytes = notes.subspan(static_cast<std::size_t>(descriptor), id.bytes.size());
      std::transform(bytes.begin(), bytes.end(), id.bytes.begin(),
                     [](std::byte b) { return std::to_integer<std::uint8_t>(b); });
      return id;
    }
    const std::uint64_t next = aligned(descriptor + descriptorSize);
    if (next >= notes.size()) {
      return std::nullopt;
    }
    offset = next;
  }
  return std::nullopt;
}

// The build id of the file, from the notes of its PT_NOTE segments, which the header
// (already checked to be the mapped one) locates.
std::optional<UUID> fileBuildId(const files::RegularFile& reader, Bytes header) {
  const std::uint16_t count = u16(header, elf::header::kProgramHeaderCount);
  if (u16(header, elf::header::kProgramHeaderSize) != elf::program::kSize ||
      count > elf::program::kCountLimit) {
    return std::nullopt;
  }
  const auto table = reader.read(u64(header, elf::header::kProgramHeaderOffset),
                                 std::uint64_t{count} * elf::program::kSize);
  if (!table) {
    return std::nullopt;
  }
  for (std::uint64_t i = 0; i < count; ++i) {
    const Bytes record = Bytes(*table).subspan(static_cast<std::size_t>(i * elf::program::kSize),
                                               elf::program::kSize);
    const std::uint64_t size = u64(record, elf::program::kFileSize);
    if (u32(record, elf::program::kType) != elf::program::kNote || size == 0 ||
        size > elf::program::kNoteSizeLimit) {
      continue;
    }
    const auto notes = reader.read(u64(record, elf::program::kOffset), size);
    if (!notes) {
      continue;
    }
    if (auto id = buildIdIn(*notes, u64(record, elf::program::kAlignment) == 8 ? 8 : 4)) {
      return id;
    }
  }
  return std::nullopt;
}

// True when the file is the mapped image, and not another build at its path or another
// file altogether: it starts with the mapped header, and has the mapped build id, or, for
// an image without one, the mapped first page.
bool isMappedFile(const files::RegularFile& reader, Bytes mappedHeader,
                  const std::optional<UUID>& mappedId, const TaskMemory& memory,
                  std::uint64_t baseAddress) {
  const auto header = reader.read(0, elf::header::kSize);
  if (!header ||
      !std::equal(header->begin(), header->end(), mappedHeader.begin(), mappedHeader.end())) {
    return false;
  }
  const auto fileId = fileBuildId(reader, *header);
  if (mappedId || fileId) {
    return fileId == mappedId;
  }
  const std::uint64_t length = std::min<std::uint64_t>(elf::program::kPageSize, reader.size());
  const auto onDisk = reader.read(0, length);
  const auto inMemory = memory.read(baseAddress, static_cast<std::ptrdiff_t>(length));
  return onDisk && inMemory && *onDisk == *inMemory;
}

// The defined symbol named `name` in a symbol table of the file: its value, unslid.
std::optional<std::uint64_t> findSymbol(const files::RegularFile& reader,
                                        const elf::SymbolTableLocation& table,
                                        std::string_view name) {
  const auto strings = reader.read(table.stringsOffset, table.stringsSize);
  if (!strings) {
    return std::nullopt;
  }
  const std::string_view text(reinterpret_cast<const char*>(strings->data()), strings->size());
  std::string terminated(name);
  terminated.push_back('\0');
  // Most images do not hold the name at all: their symbols are then not read.
  if (text.find(terminated) == std::string_view::npos) {
    return std::nullopt;
  }
  const auto entries = reader.read(table.offset, table.size);
  if (!entries) {
    return std::nullopt;
  }
  const Bytes all(*entries);
  for (std::uint64_t at = 0; all.size() - at >= symbols::kEntrySize; at += symbols::kEntrySize) {
    const Bytes entry = all.subspan(static_cast<std::size_t>(at), symbols::kEntrySize);
    const std::uint64_t nameOffset = u32(entry, symbols::kName);
    if (nameOffset >= text.size() ||
        text.substr(static_cast<std::size_t>(nameOffset)).substr(0, terminated.size()) !=
            terminated) {
      continue;
    }
    const auto type =
        static_cast<std::uint8_t>(std::to_integer<std::uint8_t>(entry[symbols::kInfo]) & 0xF);
    if (u16(entry, symbols::kSectionIndex) == symbols::kUndefined ||
        type == symbols::kTypeThreadLocal) {
      continue;
    }
    return u64(entry, symbols::kValue);
  }
  return std::nullopt;
}

// What the file's section table tells: the allocated sections, slid by `bias`, and where
// the symbol tables lie. Nothing when the file is not the mapped image (see isMappedFile),
// has no section table, or its table or name table lies outside the file.
FileTables tablesOf(const std::filesystem::path& path, Bytes mappedHeader,
                    const std::optional<UUID>& mappedId, const TaskMemory& memory,
                    std::uint64_t baseAddress, std::uint64_t bias) {
  const auto file = files::RegularFile::open(path);
  if (!file || !isMappedFile(*file, mappedHeader, mappedId, memory, baseAddress)) {
    return {};
  }
  const files::RegularFile& reader = *file;
  const Bytes head = mappedHeader;
  const std::uint64_t tableOffset = u64(head, elf::header::kSectionHeaderOffset);
  const std::uint16_t count = u16(head, elf::header::kSectionHeaderCount);
  const std::uint16_t namesIndex = u16(head, elf::header::kSectionNameIndex);
  // A count of 0 with a table present keeps the real count in the first entry; such
  // files (65280 sections and more) are left without sections.
  if (tableOffset == 0 || count == 0 || count >= elf::section::kReservedIndex ||
      u16(head, elf::header::kSectionHeaderSize) != elf::section::kSize || namesIndex >= count) {
    return {};
  }
  const auto table = reader.read(tableOffset, std::uint64_t{count} * elf::section::kSize);
  if (!table) {
    return {};
  }
  const Bytes entries(*table);
  const auto entry = [&](std::uint64_t index) {
    return entries.subspan(static_cast<std::size_t>(index * elf::section::kSize),
                           elf::section::kSize);
  };
  const Bytes namesEntry = entry(namesIndex);
  const std::uint64_t namesSize = u64(namesEntry, elf::section::kContentSize);
  if (namesSize > elf::section::kContentSizeMax) {
    return {};
  }
  const auto names = reader.read(u64(namesEntry, elf::section::kOffset), namesSize);
  if (!names) {
    return {};
  }

  FileTables tables;
  for (std::uint64_t i = 0; i < count; ++i) {
    const Bytes record = entry(i);
    const std::uint32_t type = u32(record, symbols::kSectionType);
    if (type == symbols::kTypeDynamicSymbols || type == symbols::kTypeSymbolTable) {
      auto& slot = type == symbols::kTypeDynamicSymbols ? tables.dynamicSymbols : tables.symbols;
      const std::uint32_t link = u32(record, symbols::kSectionLink);
      if (!slot && link < count && u64(record, symbols::kSectionEntrySize) == symbols::kEntrySize) {
        const Bytes strings = entry(link);
        const elf::SymbolTableLocation location{
            u64(record, elf::section::kOffset), u64(record, elf::section::kContentSize),
            u64(strings, elf::section::kOffset), u64(strings, elf::section::kContentSize)};
        if (location.size <= symbols::kTableSizeMax &&
            location.stringsSize <= symbols::kTableSizeMax) {
          slot = location;
        }
      }
    }
    const std::uint64_t address = u64(record, elf::section::kAddress);
    if ((u64(record, elf::section::kFlags) & elf::section::kFlagAlloc) == 0 || address == 0) {
      continue;
    }
    tables.sections.push_back(
        ImageSection{std::string(), nameAt(*names, u32(record, elf::section::kName)),
                     address + bias, u64(record, elf::section::kContentSize)});
  }
  return tables;
}

}  // namespace

std::optional<ElfImage> ElfImage::make(const TaskMemory& memory, std::uint64_t baseAddress,
                                       const std::filesystem::path& file) {
  if (baseAddress > std::numeric_limits<std::uint64_t>::max() - elf::header::kSize) {
    return std::nullopt;
  }
  const auto header = memory.read(baseAddress, static_cast<std::ptrdiff_t>(elf::header::kSize));
  if (!header || !isElf64LittleEndian(*header)) {
    return std::nullopt;
  }
  const Bytes head(*header);
  const std::uint64_t tableOffset = u64(head, elf::header::kProgramHeaderOffset);
  const std::uint16_t count = u16(head, elf::header::kProgramHeaderCount);
  if (u16(head, elf::header::kProgramHeaderSize) != elf::program::kSize || count == 0 ||
      count > elf::program::kCountLimit) {
    return std::nullopt;
  }
  // The program headers lie in the first loadable segment, which maps the file from its
  // start at the header's address.
  const std::uint64_t tableSize = std::uint64_t{count} * elf::program::kSize;
  if (tableOffset > std::numeric_limits<std::uint64_t>::max() - baseAddress ||
      tableSize > std::numeric_limits<std::uint64_t>::max() - baseAddress - tableOffset) {
    return std::nullopt;
  }
  const auto table = memory.read(baseAddress + tableOffset, static_cast<std::ptrdiff_t>(tableSize));
  if (!table) {
    return std::nullopt;
  }

  std::vector<Segment> segments;
  segments.reserve(count);
  std::optional<std::uint64_t> lowestLoad;
  for (std::uint64_t i = 0; i < count; ++i) {
    const Bytes record = Bytes(*table).subspan(static_cast<std::size_t>(i * elf::program::kSize),
                                               elf::program::kSize);
    Segment segment{u32(record, elf::program::kType), u64(record, elf::program::kAddress),
                    u64(record, elf::program::kFileSize), u64(record, elf::program::kAlignment)};
    if (segment.type == elf::program::kLoad) {
      lowestLoad = std::min(lowestLoad.value_or(segment.address), segment.address);
    }
    segments.push_back(segment);
  }
  if (!lowestLoad) {
    return std::nullopt;
  }
  const std::uint64_t linkAddress = *lowestLoad & ~(elf::program::kPageSize - 1);
  const std::uint64_t bias = baseAddress - linkAddress;

  ElfImage image(memory, baseAddress, u16(head, elf::header::kType),
                 static_cast<std::int64_t>(bias), std::move(segments));
  FileTables tables = tablesOf(file, head, image.uuid(), memory, baseAddress, bias);
  image.sections_ = std::move(tables.sections);
  if (tables.dynamicSymbols || tables.symbols) {
    image.file_ = file;
    std::copy(head.begin(), head.end(), image.header_.begin());
    image.dynamicSymbols_ = tables.dynamicSymbols;
    image.symbols_ = tables.symbols;
  }
  return image;
}

std::optional<std::uint64_t> ElfImage::symbolAddress(std::string_view name) const {
  if (name.empty() || (!dynamicSymbols_ && !symbols_)) {
    return std::nullopt;
  }
  const auto reader = files::RegularFile::open(file_);
  if (!reader || !isMappedFile(*reader, header_, uuid(), memory_, baseAddress_)) {
    return std::nullopt;
  }
  // The full table of a dynamic image repeats what is exported, and can be large.
  const auto value = findSymbol(*reader, dynamicSymbols_ ? *dynamicSymbols_ : *symbols_, name);
  if (!value) {
    return std::nullopt;
  }
  return *value + static_cast<std::uint64_t>(loadBias_);  // modulo 2^64, as the bias is
}

bool ElfImage::isExecutable() const {
  if (fileType_ == elf::kTypeExecutable) {
    return true;
  }
  return fileType_ == elf::kTypeShared &&
         std::any_of(segments_.begin(), segments_.end(), [](const Segment& segment) {
           return segment.type == elf::program::kInterpreter;
         });
}

std::optional<ElfImage::Section> ElfImage::section(std::string_view name,
                                                   std::optional<std::string_view> in) const {
  for (const Section& candidate : sections_) {
    if (candidate.name == name && (!in || candidate.segment == *in)) {
      return candidate;
    }
  }
  return std::nullopt;
}

std::optional<std::vector<std::byte>> ElfImage::contents(const Section& section) const {
  if (section.size == 0 || section.size > elf::section::kContentSizeMax) {
    return std::nullopt;
  }
  return memory_.read(section.address, static_cast<std::ptrdiff_t>(section.size));
}

std::optional<UUID> ElfImage::uuid() const {
  for (const Segment& segment : segments_) {
    if (segment.type != elf::program::kNote || segment.fileSize == 0 ||
        segment.fileSize > elf::program::kNoteSizeLimit) {
      continue;
    }
    const auto notes = memory_.read(segment.address + static_cast<std::uint64_t>(loadBias_),
                                    static_cast<std::ptrdiff_t>(segment.fileSize));
    if (!notes) {
      continue;
    }
    // Notes are padded to 4 bytes, or to 8 in a segment aligned so.
    if (auto id = buildIdIn(*notes, segment.alignment == 8 ? 8 : 4)) {
      return id;
    }
  }
  return std::nullopt;
}

}  // namespace talvenor
