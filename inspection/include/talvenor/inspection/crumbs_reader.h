#pragma once

#include <cstdint>
#include <optional>

#include "talvenor/inspection/elf_image.h"
#include "talvenor/inspection/macho_image.h"
#include "talvenor/inspection/task_memory.h"
#include "talvenor/report.h"

// Finds the application's breadcrumbs buffer (the "__DATA,__talvenor" section of a Mach-O
// image, the "__talvenor" section of an ELF one) in an image of a crashed task and decodes
// it. Stateless.
//
// Example:
//   auto crumbs = CrumbsReader::readExecutableAt(executableBase, memory);
namespace talvenor::CrumbsReader {

// The breadcrumbs in the image's first "__DATA,__talvenor" section; absent when there is
// none, it is smaller than the buffer, its bytes are unreadable or do not decode. Only
// the buffer's 4032 bytes are read from a larger section.
std::optional<TalvenorReport::Crumbs> read(const MachOImage& image);
// The same for an ELF image, from its first section named "__talvenor": ELF sections
// belong to no named segment, so the section name alone finds the buffer.
std::optional<TalvenorReport::Crumbs> read(const ElfImage& image);

// The same for the image whose header lies at `baseAddress`, whatever its file type.
std::optional<TalvenorReport::Crumbs> readExecutableAt(std::uint64_t baseAddress,
                                                       const TaskMemory& memory);

}  // namespace talvenor::CrumbsReader
