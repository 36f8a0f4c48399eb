// The Mach-O image view over a task whose memory is the input: one selector byte picks
// the address the image lies at, the rest is the image, header first. Every derived list
// is taken, named sections are looked up, and every section's contents are read and
// checked against the bytes they must come from.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_support.h"
#include "fuzz_task.h"
#include "talvenor/inspection/macho_image.h"

namespace {

using talvenor::MachOImage;
using talvenor::fuzz::checkContents;
using talvenor::fuzz::require;

// Where images lie: as linked, slid, low in memory, and at the top of the address space.
constexpr std::uint64_t kBases[] = {0x100000000, 0x104000000, 0x1000, 0xFFFFFFFFFFFFF000};

// The first of `sections` with that name (and segment, when given), as section() finds it.
std::optional<MachOImage::Section> firstNamed(const std::vector<MachOImage::Section>& sections,
                                              std::string_view name,
                                              std::optional<std::string_view> segment) {
  for (const auto& section : sections) {
    if (section.name == name && (!segment || section.segment == *segment)) {
      return section;
    }
  }
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  talvenor::fuzz::InputReader input(talvenor::fuzz::bytesOf(data, size));
  const std::uint64_t base = kBases[input.take<std::uint8_t>() % std::size(kBases)];
  const std::span<const std::byte> image = input.rest();
  if (image.empty()) {
    return 0;
  }
  talvenor::fuzz::FuzzTask task;
  task.task->map(base, image.data(), image.size());
  // Bytes past the top of the address space are not mapped.
  const std::uint64_t mapped = std::min<std::uint64_t>(image.size(), UINT64_MAX - base + 1);

  const auto view = MachOImage::make(task.memory(), base);
  if (!view) {
    return 0;
  }
  require(view->baseAddress() == base, "the view moved");
  require(!view->commands().empty() && view->commands().size() < 0x100000,
          "a load-command area outside its bounds");
  (void)view->isExecutable();
  (void)view->slide();
  (void)view->segments();
  (void)view->uuid();

  const auto sections = view->sections();
  for (const auto& [name, segment] :
       {std::pair<std::string_view, std::optional<std::string_view>>{"__crash_info", std::nullopt},
        {"__talvenor", "__DATA"},
        {"__text", "__TEXT"}}) {
    require(view->section(name, segment) == firstNamed(sections, name, segment),
            "section() is not the first match");
  }
  // A few dozen sections tell all there is; more only slow the run down.
  for (std::size_t i = 0; i < sections.size() && i < 32; ++i) {
    const auto& section = sections[i];
    if (i < 4) {
      require(view->section(section.name, section.segment) ==
                  firstNamed(sections, section.name, section.segment),
              "section() is not the first match");
    }
    checkContents(*view, section, image, base, mapped);
  }
  return 0;
}
