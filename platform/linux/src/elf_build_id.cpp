#include "elf_build_id.h"

#include <elf.h>

#include <cstring>
#include <span>
#include <vector>

#include "talvenor/foundation/regular_file.h"

namespace talvenor::live {
namespace {

// The build id within one PT_NOTE segment's bytes.
std::optional<std::array<std::uint8_t, 16>> buildIdInNotes(const std::vector<std::uint8_t>& notes) {
  std::size_t offset = 0;
  const auto align4 = [](std::uint64_t n) { return (n + 3) & ~std::uint64_t{3}; };
  while (notes.size() - offset >= sizeof(Elf64_Nhdr)) {
    Elf64_Nhdr header;
    std::memcpy(&header, notes.data() + offset, sizeof header);
    offset += sizeof header;
    const std::uint64_t nameSize = align4(header.n_namesz);
    const std::uint64_t descSize = align4(header.n_descsz);
    if (nameSize > notes.size() - offset || descSize > notes.size() - offset - nameSize) {
      return std::nullopt;
    }
    const bool gnu = header.n_namesz == 4 && std::memcmp(notes.data() + offset, "GNU", 4) == 0;
    if (gnu && header.n_type == NT_GNU_BUILD_ID && header.n_descsz >= 16) {
      std::array<std::uint8_t, 16> id{};
      std::memcpy(id.data(), notes.data() + offset + nameSize, id.size());
      return id;
    }
    offset += static_cast<std::size_t>(nameSize + descSize);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::array<std::uint8_t, 16>> elfBuildId(const std::filesystem::path& file) {
  const auto reader = files::RegularFile::open(file);
  if (!reader) {
    return std::nullopt;
  }
  const auto readAt = [&reader](std::uint64_t offset, void* out, std::size_t size) {
    return reader->read(offset, std::span(static_cast<std::byte*>(out), size));
  };
  std::optional<std::array<std::uint8_t, 16>> id;
  Elf64_Ehdr header;
  if (readAt(0, &header, sizeof header) && std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 &&
      header.e_ident[EI_CLASS] == ELFCLASS64 && header.e_ident[EI_DATA] == ELFDATA2LSB &&
      header.e_phentsize == sizeof(Elf64_Phdr) && header.e_phnum < 4096) {
    for (std::uint16_t i = 0; i < header.e_phnum && !id; ++i) {
      Elf64_Phdr program;
      if (!readAt(header.e_phoff + std::uint64_t{i} * sizeof program, &program, sizeof program)) {
        break;
      }
      if (program.p_type != PT_NOTE || program.p_filesz == 0 || program.p_filesz > (1u << 20)) {
        continue;
      }
      std::vector<std::uint8_t> notes(program.p_filesz);
      if (readAt(program.p_offset, notes.data(), notes.size())) {
        id = buildIdInNotes(notes);
      }
    }
  }
  return id;
}

}  // namespace talvenor::live
