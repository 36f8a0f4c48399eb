#include "talvenor/extension/crumbs_reader.h"

#include "talvenor/crumbs_layout.h"

namespace talvenor::CrumbsReader {

std::optional<TalvenorReport::Crumbs> read(const MachOImage& image) {
  const auto section = image.section(TalvenorCrumbsLayout::section, TalvenorCrumbsLayout::segment);
  if (!section || section->size < static_cast<std::uint64_t>(TalvenorCrumbsLayout::size)) {
    return std::nullopt;
  }
  const auto bytes = image.memory().read(section->address, TalvenorCrumbsLayout::size);
  if (!bytes) {
    return std::nullopt;
  }
  return TalvenorCrumbsLayout::decode(*bytes);
}

std::optional<TalvenorReport::Crumbs> readExecutableAt(std::uint64_t baseAddress,
                                                       const TaskMemory& memory) {
  const auto image = MachOImage::make(memory, baseAddress);
  if (!image) {
    return std::nullopt;
  }
  return read(*image);
}

}  // namespace talvenor::CrumbsReader
