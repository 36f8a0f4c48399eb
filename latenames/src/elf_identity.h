#pragma once

// What names-later needs to know of an ELF file found on the machine: which build it is,
// where it was linked, and whether it holds debug information.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "talvenor/foundation/regular_file.h"
#include "talvenor/foundation/span_source.h"

namespace talvenor::latenames {

struct ElfIdentity {
  // The GNU build id, as TalvenorReport::Image::buildID writes it.
  std::string buildID;
  // The lowest PT_LOAD p_vaddr rounded down to the 4 KiB page: what the image's base
  // address stands for in this file. A separate debug file keeps its program's program
  // headers, and so its link address.
  std::uint64_t linkAddress = 0;
  // A .debug_info section with contents (compressed or not): function names with their
  // files and lines, beside what the symbol table says.
  bool hasDebugInfo = false;
};

// The identity of a 64-bit little-endian ELF image or debug file: the build id from its
// PT_NOTE segments, else from its SHT_NOTE sections (a debug file's segments may point at
// nothing); absent for any other file, one without a build id or a PT_LOAD segment, or
// headers that do not hold together. Every table is checked against the file's size and
// bounded (4,096 program headers, 65,536 sections, 64 KiB of notes a segment or section,
// 1 MiB of section names) before it is read.
std::optional<ElfIdentity> readElfIdentity(const files::RegularFile& file);
std::optional<ElfIdentity> readElfIdentity(const files::SpanSource& bytes);

// Whether the file starts with the four bytes of ELF's magic.
bool startsWithElfMagic(const files::RegularFile& file);

}  // namespace talvenor::latenames
