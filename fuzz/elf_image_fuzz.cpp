// The ELF image view over a task whose memory is the input: one selector byte picks the
// address the image lies at and whether its file is there, the rest is the image, header
// first. The file, when there, holds the same bytes (as for a real image, whose first
// mapping is the file's start), so the section table comes from the input too. Every
// section's contents are read and checked against the bytes they must come from.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "fuzz_task.h"
#include "talvenor/inspection/elf_image.h"

namespace {

using talvenor::ElfImage;
using talvenor::fuzz::checkContents;
using talvenor::fuzz::require;

// Where images lie: a shared object's place, a fixed program's, low in memory, and at
// the top of the address space.
constexpr std::uint64_t kBases[] = {0x7F0000000000, 0x400000, 0x1000, 0xFFFFFFFFFFFFF000};
constexpr std::uint8_t kNoFile = 0x4;

std::optional<ElfImage::Section> firstNamed(const std::vector<ElfImage::Section>& sections,
                                            std::string_view name) {
  for (const auto& section : sections) {
    if (section.name == name) {
      return section;
    }
  }
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static talvenor::fuzz::MemoryFile file;
  talvenor::fuzz::InputReader input(talvenor::fuzz::bytesOf(data, size));
  const std::uint8_t selector = input.take<std::uint8_t>();
  const std::uint64_t base = kBases[selector % std::size(kBases)];
  const std::span<const std::byte> image = input.rest();
  if (image.empty()) {
    return 0;
  }
  talvenor::fuzz::FuzzTask task;
  task.task->map(base, image.data(), image.size());
  const std::uint64_t mapped = std::min<std::uint64_t>(image.size(), UINT64_MAX - base + 1);
  const bool withFile = (selector & kNoFile) == 0;
  if (withFile) {
    file.assign(image);
  }

  const auto view =
      ElfImage::make(task.memory(), base, withFile ? file.path() : "/dev/null/not-a-file");
  if (!view) {
    return 0;
  }
  require(view->baseAddress() == base, "the view moved");
  (void)view->fileType();
  (void)view->loadBias();
  (void)view->isExecutable();
  (void)view->uuid();
  // Symbol lookups walk the file's symbol and string tables.
  for (const char* symbol : {"__abort_msg", "main", ""}) {
    require(withFile || !view->symbolAddress(symbol), "a symbol without a file");
  }

  const auto& sections = view->sections();
  require(withFile || sections.empty(), "sections without a file");
  for (const std::string_view name :
       {".text", "__talvenor", "__crash_info", ".note.gnu.build-id"}) {
    require(view->section(name) == firstNamed(sections, name), "section() is not the first match");
    if (view->section(name)) {
      require(!view->section(name, "__DATA"), "an ELF section in a named segment");
    }
  }
  // A few dozen sections tell all there is; more only slow the run down.
  for (std::size_t i = 0; i < sections.size() && i < 32; ++i) {
    const auto& section = sections[i];
    require(section.segment.empty(), "an ELF section in a named segment");
    checkContents(*view, section, image, base, mapped);
  }
  return 0;
}
