#include "elf_build_id.h"

#include <elf.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>

#include "talvenor/foundation/elf_notes.h"

namespace talvenor::live {
namespace {

// More program headers than this are refused; real images have a dozen or two.
constexpr std::uint16_t kMaxProgramHeaders = 0x1000;
constexpr std::uint64_t kMaxNoteBytes = 0x10000;
constexpr std::uint64_t kPageSize = 0x1000;

// Reads `out.size()` bytes at `at`: a file offset, or an address less the image's start.
using ReadAt = std::function<bool(std::uint64_t at, std::span<std::byte> out)>;

template <typename T>
bool readValue(const ReadAt& read, std::uint64_t at, T& value) {
  return read(at, std::span(reinterpret_cast<std::byte*>(&value), sizeof value));
}

bool fits(std::uint64_t offset, std::uint64_t size, std::uint64_t total) {
  return offset <= total && size <= total - offset;
}

// The build id of the ELF image `read` reads, whose bytes end at `size`: from its file
// (`mapped` false: notes at their file offsets), or from its mapping (notes at their
// addresses less the image's link address). Nothing is allocated for what lies past
// `size`.
std::optional<BuildId> buildIdOf(const ReadAt& read, std::uint64_t size, bool mapped) {
  Elf64_Ehdr header;
  if (!readValue(read, 0, header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
      header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != ELFDATA2LSB ||
      header.e_phentsize != sizeof(Elf64_Phdr) || header.e_phnum == 0 ||
      header.e_phnum > kMaxProgramHeaders ||
      !fits(header.e_phoff, std::uint64_t{header.e_phnum} * sizeof(Elf64_Phdr), size)) {
    return std::nullopt;
  }
  std::vector<Elf64_Phdr> table(header.e_phnum);
  if (!read(header.e_phoff, std::as_writable_bytes(std::span(table)))) {
    return std::nullopt;
  }
  std::uint64_t linkAddress = std::numeric_limits<std::uint64_t>::max();
  for (const Elf64_Phdr& program : table) {
    if (program.p_type == PT_LOAD) {
      linkAddress = std::min(linkAddress, program.p_vaddr & ~(kPageSize - 1));
    }
  }
  for (const Elf64_Phdr& program : table) {
    if (program.p_type != PT_NOTE || program.p_filesz == 0 || program.p_filesz > kMaxNoteBytes) {
      continue;
    }
    if (mapped && program.p_vaddr < linkAddress) {
      continue;  // no loadable segment holds it
    }
    const std::uint64_t at = mapped ? program.p_vaddr - linkAddress : program.p_offset;
    if (!fits(at, program.p_filesz, size)) {
      continue;
    }
    std::vector<std::byte> notes(static_cast<std::size_t>(program.p_filesz));
    if (!read(at, notes)) {
      continue;
    }
    if (auto id = elf::gnuBuildIdInNotes(notes, program.p_align == 8 ? 8 : 4)) {
      return id;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<BuildId> elfBuildId(const files::RegularFile& file) {
  return buildIdOf(
      [&file](std::uint64_t at, std::span<std::byte> out) { return file.read(at, out); },
      file.size(), false);
}

std::optional<BuildId> mappedElfBuildId(const ReadMemory& memory, std::uint64_t headerAddress) {
  return buildIdOf(
      [&memory, headerAddress](std::uint64_t at, std::span<std::byte> out) {
        return at <= std::numeric_limits<std::uint64_t>::max() - headerAddress &&
               memory(headerAddress + at, out);
      },
      std::numeric_limits<std::uint64_t>::max() - headerAddress, true);
}

std::string hexOf(const BuildId& id) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(id.size() * 2);
  for (const std::uint8_t byte : id) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0xF];
  }
  return text;
}

}  // namespace talvenor::live
