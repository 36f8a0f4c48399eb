#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "read_memory.h"
#include "talvenor/foundation/elf_notes.h"
#include "talvenor/foundation/regular_file.h"

namespace talvenor::live {

// The descriptor of an ELF image's GNU build-id note (NT_GNU_BUILD_ID): 1 to
// kMaxBuildIdSize bytes, 20 from the usual linkers.
using BuildId = std::vector<std::uint8_t>;
inline constexpr std::size_t kMaxBuildIdSize = elf::kMaxBuildIdSize;

// The build id of a 64-bit little-endian ELF file, from the notes its PT_NOTE segments
// hold; absent when it has none, or its headers do not hold together (program headers
// other than 56 bytes each, none or more than 0x1000 of them, outside the file). At most
// 64 KiB of notes are read from a segment.
std::optional<BuildId> elfBuildId(const files::RegularFile& file);

// The same for the image a process has mapped with its ELF header at `headerAddress`:
// the notes are read from the process's memory where the loader put them.
std::optional<BuildId> mappedElfBuildId(const ReadMemory& memory, std::uint64_t headerAddress);

// The build id as lower-case hexadecimal digits.
std::string hexOf(const BuildId& id);

}  // namespace talvenor::live
