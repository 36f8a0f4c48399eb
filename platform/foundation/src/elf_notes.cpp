#include "talvenor/foundation/elf_notes.h"

#include <elf.h>

#include <cstring>

namespace talvenor::elf {
namespace {

std::uint64_t alignUp(std::uint64_t value, std::uint64_t alignment) {
  return (value + alignment - 1) & ~(alignment - 1);
}

}  // namespace

std::optional<std::vector<std::uint8_t>> gnuBuildIdInNotes(std::span<const std::byte> notes,
                                                           std::uint64_t alignment) {
  if (alignment != 4 && alignment != 8) {
    alignment = 4;
  }
  std::uint64_t offset = 0;
  while (offset <= notes.size() && notes.size() - offset >= sizeof(Elf64_Nhdr)) {
    Elf64_Nhdr header;
    std::memcpy(&header, notes.data() + offset, sizeof header);
    // Sizes are 32-bit: these sums cannot wrap a 64-bit offset.
    const std::uint64_t name = offset + sizeof header;
    const std::uint64_t descriptor = alignUp(name + header.n_namesz, alignment);
    if (descriptor > notes.size() || header.n_descsz > notes.size() - descriptor) {
      return std::nullopt;
    }
    if (header.n_namesz == 4 && std::memcmp(notes.data() + name, "GNU", 4) == 0 &&
        header.n_type == NT_GNU_BUILD_ID) {
      if (header.n_descsz == 0 || header.n_descsz > kMaxBuildIdSize) {
        return std::nullopt;
      }
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(notes.data() + descriptor);
      return std::vector<std::uint8_t>(bytes, bytes + header.n_descsz);
    }
    offset = alignUp(descriptor + header.n_descsz, alignment);
  }
  return std::nullopt;
}

}  // namespace talvenor::elf
