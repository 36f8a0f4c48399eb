#include "talvenor/inspection/frame_resolution.h"

#include <algorithm>
#include <unordered_map>
#include <utility>

namespace talvenor::FrameResolution {
namespace {

// The symbols pointer borrows from the symbol lists local to resolve, so these facts must not
// outlive that call. It stays null for an address that got no list.
struct AddressFacts {
  const std::vector<TalvenorReport::Symbol>* symbols = nullptr;
  std::optional<std::size_t> image;
};

// The image range test is done with the end computed without overflow: an image whose
// base plus size passes 2^64 covers everything from its base up.
bool covers(const TalvenorReport::Image& image, std::uint64_t address) {
  // The address must not lie below the base, or the unsigned difference wraps to a huge value;
  // attribute ensures this by its search.
  return address - image.baseAddress < image.size;
}

// The link-register frame duplicates the first frame when both name the same function:
// the interrupted function had not yet pushed its frame record.
bool secondFrameDuplicatesFirst(const ThreadSnapshot& snapshot,
                                const std::unordered_map<std::uint64_t, AddressFacts>& facts,
                                bool anySymbols) {
  if (!snapshot.secondFrameIsLinkRegister || snapshot.frames.size() < 2 || !anySymbols) {
    return false;
  }
  const auto* first = facts.at(snapshot.frames[0]).symbols;
  const auto* second = facts.at(snapshot.frames[1]).symbols;
  if (first == nullptr || second == nullptr || first->empty() || second->empty()) {
    return false;
  }
  // Only the last symbol of each list is compared, so lists of different lengths can still match.
  return first->back().name == second->back().name;
}

}  // namespace

// Needs images sorted by ascending base. With bases 0x1000 and 0x2000 and a first size of 0x100,
// address 0x1080 gives index 0, while 0x1100 gives nothing because the end is exclusive. No
// earlier image is tried when the candidate fails.
std::optional<std::size_t> attribute(std::uint64_t address,
                                     const std::vector<TalvenorReport::Image>& images) {
  // The last image whose base is not above the address (the later one of equal bases).
  auto after = std::upper_bound(
      images.begin(), images.end(), address,
      [](std::uint64_t a, const TalvenorReport::Image& image) { return a < image.baseAddress; });
  if (after == images.begin()) {
    return std::nullopt;
  }
  const auto candidate = static_cast<std::size_t>(after - images.begin()) - 1;
  if (!covers(images[candidate], address)) {
    return std::nullopt;
  }
  return candidate;
}

Result resolve(const std::vector<ThreadSnapshot>& snapshots,
               const std::vector<TalvenorReport::Image>& images,
               std::optional<std::size_t> executableIndex, const Symbolicate& symbolicate) {
  // 1. Every distinct address, ascending.
  std::vector<std::uint64_t> addresses;
  for (const ThreadSnapshot& snapshot : snapshots) {
    addresses.insert(addresses.end(), snapshot.frames.begin(), snapshot.frames.end());
  }
  std::sort(addresses.begin(), addresses.end());
  addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());

  // 2. One symbolication call; lists pair with addresses by position.
  const std::vector<std::vector<TalvenorReport::Symbol>> symbolLists = symbolicate(addresses);
  // A short answer leaves the trailing addresses without symbols; surplus lists are ignored.
  const std::size_t paired = std::min(addresses.size(), symbolLists.size());

  // 3. Attribution, and 4. the images the report lists.
  std::unordered_map<std::uint64_t, AddressFacts> facts;
  facts.reserve(addresses.size());
  std::vector<bool> used(images.size(), false);
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    AddressFacts& fact = facts[addresses[i]];
    if (i < paired) {
      fact.symbols = &symbolLists[i];
    }
    fact.image = attribute(addresses[i], images);
    if (fact.image) {
      used[*fact.image] = true;
    }
  }
  // The executable is listed even when no frame falls in it.
  if (executableIndex && *executableIndex < images.size()) {
    used[*executableIndex] = true;
  }
  Result result;
  // Maps old indices to listed ones: with images 1 and 3 of four used, this becomes -1, 0, -1, 1.
  std::vector<std::int64_t> renumbered(images.size(), -1);
  for (std::size_t k = 0; k < images.size(); ++k) {
    if (used[k]) {
      renumbered[k] = static_cast<std::int64_t>(result.usedImages.size());
      result.usedImages.push_back(k);
    }
  }

  // 5. and 6. One report thread per snapshot.
  const bool anySymbols = paired > 0;
  result.threads.reserve(snapshots.size());
  for (std::size_t j = 0; j < snapshots.size(); ++j) {
    const ThreadSnapshot& snapshot = snapshots[j];
    TalvenorReport::Thread thread;
    thread.index = static_cast<std::int64_t>(j);
    thread.id = snapshot.id;
    thread.name = snapshot.name;
    thread.registers = snapshot.registers;
    thread.stackCut = snapshot.stackCut;
    const bool dropSecond = secondFrameDuplicatesFirst(snapshot, facts, anySymbols);
    thread.frames.reserve(snapshot.frames.size());
    for (std::size_t f = 0; f < snapshot.frames.size(); ++f) {
      // The dropped frame's image stays listed, since usage was marked before this point.
      if (dropSecond && f == 1) {
        continue;
      }
      const std::uint64_t address = snapshot.frames[f];
      const AddressFacts& fact = facts.at(address);
      TalvenorReport::Frame frame;
      frame.address = address;
      if (fact.image) {
        // Never -1 here, because attribution marked this image as used.
        frame.imageIndex = renumbered[*fact.image];
        frame.offsetInImage = address - images[*fact.image].baseAddress;
      }
      if (fact.symbols != nullptr) {
        frame.symbols = *fact.symbols;
      }
      thread.frames.push_back(std::move(frame));
    }
    result.threads.push_back(std::move(thread));
  }
  return result;
}

std::vector<TalvenorReport::Image> reportImages(const std::vector<std::size_t>& usedImages,
                                                const std::vector<TalvenorReport::Image>& images) {
  std::vector<TalvenorReport::Image> listed;
  listed.reserve(usedImages.size());
  for (std::size_t k : usedImages) {
    // Order is kept, so a frame's imageIndex selects the right entry; the indices are not
    // range-checked.
    listed.push_back(images[k]);
  }
  return listed;
}

}  // namespace talvenor::FrameResolution
