#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "talvenor/inspection/thread_walker.h"
#include "talvenor/report.h"

namespace talvenor {

// Turns raw backtraces into report threads: every distinct address is symbolicated
// once, attributed to the image whose range holds it, and the images that hold a frame
// (plus the executable) are listed and renumbered densely.
namespace FrameResolution {

// Names the code at each address: one list of symbols per address, paired by position.
using Symbolicate = std::function<std::vector<std::vector<TalvenorReport::Symbol>>(
    const std::vector<std::uint64_t>&)>;

struct Result {
  // One thread per snapshot, in snapshot order, none marked as crashed yet.
  std::vector<TalvenorReport::Thread> threads;
  // Positions in the sorted image list of the images the report lists, ascending.
  std::vector<std::size_t> usedImages;
};

// `images` must be sorted by base address. Calls `symbolicate` exactly once, also when
// there is no address.
Result resolve(const std::vector<ThreadSnapshot>& snapshots,
               const std::vector<TalvenorReport::Image>& images,
               std::optional<std::size_t> executableIndex, const Symbolicate& symbolicate);

// The position of the image that holds `address`: the last image whose base is not above
// it, and only when its range (end exclusive) covers the address.
std::optional<std::size_t> attribute(std::uint64_t address,
                                     const std::vector<TalvenorReport::Image>& images);

// The report's image list: the used images, in order.
std::vector<TalvenorReport::Image> reportImages(const std::vector<std::size_t>& usedImages,
                                                const std::vector<TalvenorReport::Image>& images);

}  // namespace FrameResolution
}  // namespace talvenor
