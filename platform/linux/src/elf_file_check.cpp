/*
 * Walks an image's ELF headers and returns a short phrase for the first defect it meets. Files and
 * in-memory images go through the same templates, which need only a source's read and size. The
 * file header is checked first, then the program headers and their segments, then the section
 * headers. Each table's count and extent are checked before memory is allocated for it.
 */
#include "elf_file_check.h"

#include <elf.h>

#include <cstring>
#include <vector>

#include "talvenor/foundation/span_source.h"

namespace talvenor::live {
namespace {

constexpr std::uint16_t kMaxProgramHeaders = 0x1000;
// Caps the section table at 65536 entries of 64 bytes, so at most 4 MiB is allocated for it.
constexpr std::uint64_t kMaxSections = 0x10000;

bool fits(std::uint64_t offset, std::uint64_t size, std::uint64_t total) {
  // Subtracting keeps the test from wrapping. With offset 0x10, size 2^64 - 1 and total 0x100, the
  // sum would wrap to 0xF and pass; here the size is compared with 0xF0 and refused.
  return offset <= total && size <= total - offset;
}

template <typename Source, typename T>
bool readTable(const Source& source, std::uint64_t offset, std::vector<T>& table) {
  return source.read(offset, std::as_writable_bytes(std::span(table)));
}

template <typename Source>
std::optional<std::string> sectionDefect(const Source& source, const Elf64_Ehdr& header) {
  // A file with neither a section table nor a section count is accepted, since a program can run
  // without sections.
  if (header.e_shoff == 0) {
    return header.e_shnum == 0 ? std::nullopt
                               : std::optional<std::string>("section headers without a table");
  }
  if (header.e_shentsize != sizeof(Elf64_Shdr)) {
    return "section headers not 64 bytes each";
  }
  // The first entry holds the count and the name table's index when the header's fields
  // cannot.
  Elf64_Shdr first;
  if (!source.read(header.e_shoff, std::as_writable_bytes(std::span(&first, 1)))) {
    return "section headers outside the file";
  }
  const std::uint64_t count = header.e_shnum != 0 ? header.e_shnum : first.sh_size;
  const std::uint64_t namesIndex =
      header.e_shstrndx == SHN_XINDEX ? first.sh_link : header.e_shstrndx;
  // A count taken from sh_size can be any 64-bit value, so it is capped before the multiplication
  // below: 2^58 entries times 64 would wrap to 0 and seem to fit.
  if (count == 0 || count > kMaxSections) {
    return "too many section headers";
  }
  if (!fits(header.e_shoff, count * sizeof(Elf64_Shdr), source.size())) {
    return "section headers outside the file";
  }
  if (namesIndex >= count) {
    return "no section-name table";
  }
  std::vector<Elf64_Shdr> table(static_cast<std::size_t>(count));
  if (!readTable(source, header.e_shoff, table)) {
    return "section headers unreadable";
  }
  // Entry 0 is skipped because its sh_size may hold the section count instead of a length.
  // SHT_NOBITS sections, such as .bss, have a size but no bytes in the file.
  for (std::size_t i = 1; i < table.size(); ++i) {
    const Elf64_Shdr& section = table[i];
    if (section.sh_type != SHT_NOBITS && section.sh_type != SHT_NULL &&
        !fits(section.sh_offset, section.sh_size, source.size())) {
      return "a section outside the file";
    }
  }
  return std::nullopt;
}

template <typename Source>
std::optional<std::string> defectOf(const Source& source) {
  Elf64_Ehdr header;
  if (!source.read(0, std::as_writable_bytes(std::span(&header, 1))) ||
      std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) {
    return "no ELF header";
  }
  if (header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != ELFDATA2LSB) {
    return "not a 64-bit little-endian file";
  }
  if (header.e_type != ET_EXEC && header.e_type != ET_DYN) {
    return "neither a program nor a shared object";
  }
  if (header.e_phentsize != sizeof(Elf64_Phdr) || header.e_phnum == 0 ||
      header.e_phnum > kMaxProgramHeaders) {
    return "program headers not 1 to 4096 of 56 bytes";
  }
  std::vector<Elf64_Phdr> programs;
  if (!fits(header.e_phoff, std::uint64_t{header.e_phnum} * sizeof(Elf64_Phdr), source.size())) {
    return "program headers outside the file";
  }
  programs.resize(header.e_phnum);
  if (!readTable(source, header.e_phoff, programs)) {
    return "program headers unreadable";
  }
  for (const Elf64_Phdr& program : programs) {
    // Only p_filesz has to fit: p_memsz may be larger, the rest being zero-filled in memory.
    if (!fits(program.p_offset, program.p_filesz, source.size())) {
      return "a segment outside the file";
    }
  }
  return sectionDefect(source, header);
}

}  // namespace

std::optional<std::string> elfFileDefect(const files::RegularFile& file) {
  return defectOf(file);
}

std::optional<std::string> elfFileDefect(std::span<const std::byte> image) {
  return defectOf(files::SpanSource(image));
}

}  // namespace talvenor::live
