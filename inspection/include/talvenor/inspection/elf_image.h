#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "talvenor/inspection/elf_format.h"
#include "talvenor/inspection/image_section.h"
#include "talvenor/inspection/task_memory.h"
#include "talvenor/foundation/uuid.h"

namespace talvenor {
namespace elf {

// Where a symbol table of an ELF file and its string table lie in the file.
struct SymbolTableLocation {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::uint64_t stringsOffset = 0;
  std::uint64_t stringsSize = 0;
};

}  // namespace elf

// A read-only view of a 64-bit little-endian ELF image as it lies mapped in a task's
// memory, located by the address of its header (the start of its lowest mapping). The
// header and program headers are read from the task when the view is made; the section
// headers are not mapped at run time, so the section names and addresses come from the
// image's file on disk, slid by the load bias, as are its symbols. Section contents and
// the build-id note are read from the task on demand.
//
// Everything read is foreign: the program headers are bounded by count and checked for
// overflow; the file's section table and name table are checked against the file's size
// and used only when the file is the mapped image: it starts with the same header, and
// has the same build id (or, when the mapped image has none, the same first page). A file
// that is missing, unreadable or another one (another build at the same path) leaves a
// view without sections.
//
// Example:
//   if (auto image = ElfImage::make(memory, baseAddress, "/usr/bin/demo")) {
//     if (auto section = image->section("__talvenor")) {
//       auto bytes = image->contents(*section);
//     }
//   }
class ElfImage {
 public:
  using Section = ImageSection;

  // The view of the image whose header lies at `baseAddress`, with the sections of
  // `file`; absent when the header is unreadable or not a 64-bit little-endian ELF
  // header, or when its program headers are not 56 bytes each, number 0 or more than
  // 0x1000, are unreadable, or include no loadable segment.
  static std::optional<ElfImage> make(const TaskMemory& memory, std::uint64_t baseAddress,
                                      const std::filesystem::path& file);

  const TaskMemory& memory() const { return memory_; }
  std::uint64_t baseAddress() const { return baseAddress_; }
  // The header's e_type: 2 for a fixed-address program, 3 for a shared object or a
  // position-independent program.
  std::uint32_t fileType() const { return fileType_; }
  // baseAddress minus the lowest loadable segment's address rounded down to its 4 KiB
  // page (modulo 2^64): what the loader added to every address of the image.
  std::int64_t loadBias() const { return loadBias_; }

  // True for a main program: a fixed-address program, or a position-independent one
  // that names an interpreter (shared objects name none).
  bool isExecutable() const;

  // The sections that occupy memory at run time (SHF_ALLOC with a non-zero address), in
  // section-table order, at their slid addresses; `segment` is empty.
  const std::vector<Section>& sections() const { return sections_; }
  // The first section named `name`, and in the segment `in` when one is given (ELF
  // sections have none, so a named segment never matches).
  std::optional<Section> section(std::string_view name,
                                 std::optional<std::string_view> in = std::nullopt) const;
  // The section's bytes read from the task now; absent for a size of 0 or above
  // 0xFFFFFF (nothing is read then) and for an unreadable range.
  std::optional<std::vector<std::byte>> contents(const Section& section) const;
  // The slid address of the defined symbol `name` (not a thread-local one), read from the
  // image's file: from its dynamic symbol table (.dynsym), or from its full one (.symtab)
  // when it has no dynamic one (a static program). Absent when that table lacks it, or the
  // file is no longer the mapped image. Reads the file's table anew on each call.
  std::optional<std::uint64_t> symbolAddress(std::string_view name) const;
  // The first 16 bytes of the first GNU build-id note of the mapped note segments, or
  // absent when there is none or it is shorter.
  std::optional<UUID> uuid() const;

 private:
  struct Segment {
    std::uint32_t type = 0;
    std::uint64_t address = 0;  // unslid
    std::uint64_t fileSize = 0;
    std::uint64_t alignment = 0;
  };

  ElfImage(TaskMemory memory, std::uint64_t baseAddress, std::uint32_t fileType,
           std::int64_t loadBias, std::vector<Segment> segments)
      : memory_(memory),
        baseAddress_(baseAddress),
        fileType_(fileType),
        loadBias_(loadBias),
        segments_(std::move(segments)) {}

  TaskMemory memory_;
  std::uint64_t baseAddress_;
  std::uint32_t fileType_;
  std::int64_t loadBias_;
  std::vector<Segment> segments_;  // the program headers, in table order
  std::vector<Section> sections_;
  // For symbol look-ups, only when the file has a symbol table: the file, the mapped
  // header it must still start with, and where its tables lie.
  std::filesystem::path file_;
  std::array<std::byte, elf::header::kSize> header_{};
  std::optional<elf::SymbolTableLocation> dynamicSymbols_;
  std::optional<elf::SymbolTableLocation> symbols_;
};

}  // namespace talvenor
