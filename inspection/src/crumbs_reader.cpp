#include "talvenor/inspection/crumbs_reader.h"

#include "talvenor/crumbs_layout.h"

namespace talvenor::CrumbsReader {

namespace {

// The buffer at the start of the section found, if one was.
std::optional<TalvenorReport::Crumbs> readBuffer(const TaskMemory& memory,
                                                 const std::optional<ImageSection>& section) {
  // A larger section passes and its tail is ignored; a smaller one is refused, since the
  // fixed-size read would run past its end.
  if (!section || section->size < static_cast<std::uint64_t>(TalvenorCrumbsLayout::size)) {
    return std::nullopt;
  }
  const auto bytes = memory.read(section->address, TalvenorCrumbsLayout::size);
  if (!bytes) {
    return std::nullopt;
  }
  return TalvenorCrumbsLayout::decode(*bytes);
}

}  // namespace

std::optional<TalvenorReport::Crumbs> read(const MachOImage& image) {
  return readBuffer(image.memory(),
                    image.section(TalvenorCrumbsLayout::section, TalvenorCrumbsLayout::segment));
}

std::optional<TalvenorReport::Crumbs> read(const ElfImage& image) {
  return readBuffer(image.memory(), image.section(TalvenorCrumbsLayout::section));
}

std::optional<TalvenorReport::Crumbs> readExecutableAt(std::uint64_t baseAddress,
                                                       const TaskMemory& memory) {
  const auto image = MachOImage::make(memory, baseAddress);
  // An ELF header at this address also ends here, so callers cannot tell it from a missing
  // section.
  if (!image) {
    return std::nullopt;
  }
  return read(*image);
}

}  // namespace talvenor::CrumbsReader
