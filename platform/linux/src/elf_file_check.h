#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>

#include "talvenor/foundation/regular_file.h"

namespace talvenor::live {

// Checks what a library that trusts an ELF file's headers would allocate or read by them,
// before it is handed the file: a 64-bit little-endian program or shared object
// (ET_EXEC, ET_DYN) whose program headers (56 bytes each, 1 to 0x1000 of them) and
// section headers (64 bytes each, at most 0x10000, the extended count included) lie in
// the file, as does every segment's and section's content (SHT_NOBITS sections aside),
// with a section-name table among the sections. Returns what is wrong, in a few words,
// or nothing when the headers hold together.
std::optional<std::string> elfFileDefect(const files::RegularFile& file);
// The same for an image held in memory.
std::optional<std::string> elfFileDefect(std::span<const std::byte> image);

}  // namespace talvenor::live
