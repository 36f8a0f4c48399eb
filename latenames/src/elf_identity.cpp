#include "elf_identity.h"

#include <elf.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>
#include <vector>

#include "talvenor/foundation/elf_notes.h"
#include "talvenor/report.h"

namespace talvenor::latenames {
namespace {

constexpr std::uint16_t kMaxProgramHeaders = 0x1000;
constexpr std::uint64_t kMaxSections = 0x10000;
constexpr std::uint64_t kMaxNoteBytes = 0x10000;
constexpr std::uint64_t kMaxSectionNameBytes = 1u << 20;
constexpr std::uint64_t kPageSize = 0x1000;

bool fits(std::uint64_t offset, std::uint64_t size, std::uint64_t total) {
  return offset <= total && size <= total - offset;
}

template <typename Source, typename T>
bool readValue(const Source& source, std::uint64_t at, T& value) {
  return source.read(at, std::span(reinterpret_cast<std::byte*>(&value), sizeof value));
}

template <typename Source, typename T>
bool readTable(const Source& source, std::uint64_t at, std::vector<T>& table) {
  if (!fits(at, table.size() * sizeof(T), source.size())) {
    return false;
  }
  return source.read(at, std::as_writable_bytes(std::span(table)));
}

template <typename Source>
std::optional<std::string> buildIDAt(const Source& source, std::uint64_t offset, std::uint64_t size,
                                     std::uint64_t alignment) {
  if (size == 0 || size > kMaxNoteBytes || !fits(offset, size, source.size())) {
    return std::nullopt;
  }
  std::vector<std::byte> notes(static_cast<std::size_t>(size));
  if (!source.read(offset, notes)) {
    return std::nullopt;
  }
  const auto bytes = elf::gnuBuildIdInNotes(notes, alignment == 8 ? 8 : 4);
  return bytes ? TalvenorReport::Image::buildIDText(*bytes) : std::nullopt;
}

// The sections, with the first one's extended counts applied; empty when there are none
// or their table does not hold together.
template <typename Source>
std::vector<Elf64_Shdr> sectionsOf(const Source& source, const Elf64_Ehdr& header,
                                   std::uint64_t& namesIndex) {
  if (header.e_shoff == 0 || header.e_shentsize != sizeof(Elf64_Shdr)) {
    return {};
  }
  std::uint64_t count = header.e_shnum;
  namesIndex = header.e_shstrndx;
  if (count == 0 || namesIndex == SHN_XINDEX) {
    Elf64_Shdr first;
    if (!fits(header.e_shoff, sizeof first, source.size()) ||
        !readValue(source, header.e_shoff, first)) {
      return {};
    }
    if (count == 0) {
      count = first.sh_size;
    }
    if (namesIndex == SHN_XINDEX) {
      namesIndex = first.sh_link;
    }
  }
  if (count == 0 || count > kMaxSections) {
    return {};
  }
  std::vector<Elf64_Shdr> sections(static_cast<std::size_t>(count));
  if (!readTable(source, header.e_shoff, sections)) {
    return {};
  }
  return sections;
}

// Whether a .debug_info section (or its old compressed form) holds bytes.
template <typename Source>
bool hasDebugInfo(const Source& source, const std::vector<Elf64_Shdr>& sections,
                  std::uint64_t namesIndex) {
  if (namesIndex >= sections.size()) {
    return false;
  }
  const Elf64_Shdr& names = sections[namesIndex];
  if (names.sh_type == SHT_NOBITS || names.sh_size > kMaxSectionNameBytes ||
      !fits(names.sh_offset, names.sh_size, source.size())) {
    return false;
  }
  std::vector<char> text(static_cast<std::size_t>(names.sh_size));
  if (!source.read(names.sh_offset, std::as_writable_bytes(std::span(text)))) {
    return false;
  }
  const std::string_view table(text.data(), text.size());
  return std::any_of(sections.begin(), sections.end(), [&](const Elf64_Shdr& section) {
    if (section.sh_type == SHT_NOBITS || section.sh_size == 0 || section.sh_name >= table.size() ||
        !fits(section.sh_offset, section.sh_size, source.size())) {
      return false;
    }
    const std::string_view rest = table.substr(section.sh_name);
    const std::string_view name = rest.substr(0, rest.find('\0'));
    return name == ".debug_info" || name == ".zdebug_info";
  });
}

template <typename Source>
std::optional<ElfIdentity> identityOf(const Source& source) {
  Elf64_Ehdr header;
  if (source.size() < sizeof header || !readValue(source, 0, header) ||
      std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
      header.e_ident[EI_DATA] != ELFDATA2LSB || header.e_phentsize != sizeof(Elf64_Phdr) ||
      header.e_phnum == 0 || header.e_phnum > kMaxProgramHeaders) {
    return std::nullopt;
  }
  std::vector<Elf64_Phdr> segments(header.e_phnum);
  if (!readTable(source, header.e_phoff, segments)) {
    return std::nullopt;
  }
  std::optional<std::uint64_t> lowest;
  for (const Elf64_Phdr& segment : segments) {
    if (segment.p_type == PT_LOAD) {
      lowest = std::min(lowest.value_or(segment.p_vaddr), segment.p_vaddr);
    }
  }
  if (!lowest) {
    return std::nullopt;
  }
  ElfIdentity identity;
  identity.linkAddress = *lowest & ~(kPageSize - 1);
  std::optional<std::string> buildID;
  for (const Elf64_Phdr& segment : segments) {
    if (segment.p_type == PT_NOTE && !buildID) {
      buildID = buildIDAt(source, segment.p_offset, segment.p_filesz, segment.p_align);
    }
  }
  std::uint64_t namesIndex = 0;
  const std::vector<Elf64_Shdr> sections = sectionsOf(source, header, namesIndex);
  for (const Elf64_Shdr& section : sections) {
    if (section.sh_type == SHT_NOTE && !buildID) {
      buildID = buildIDAt(source, section.sh_offset, section.sh_size, section.sh_addralign);
    }
  }
  if (!buildID) {
    return std::nullopt;
  }
  identity.buildID = std::move(*buildID);
  identity.hasDebugInfo = hasDebugInfo(source, sections, namesIndex);
  return identity;
}

}  // namespace

std::optional<ElfIdentity> readElfIdentity(const files::RegularFile& file) {
  return identityOf(file);
}

std::optional<ElfIdentity> readElfIdentity(const files::SpanSource& bytes) {
  return identityOf(bytes);
}

bool startsWithElfMagic(const files::RegularFile& file) {
  std::array<std::byte, SELFMAG> magic{};
  return file.read(0, magic) && std::memcmp(magic.data(), ELFMAG, SELFMAG) == 0;
}

}  // namespace talvenor::latenames
