#pragma once

// Bytes in memory read as RegularFile reads a file, range by range, so that one reader of
// a format serves an image in memory and one on disk.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace talvenor::files {

class SpanSource {
 public:
  explicit SpanSource(std::span<const std::byte> bytes) : bytes_(bytes) {}
  std::uint64_t size() const { return bytes_.size(); }
  // False, and `out` untouched, when the range does not lie within the bytes.
  bool read(std::uint64_t offset, std::span<std::byte> out) const {
    if (offset > bytes_.size() || out.size() > bytes_.size() - offset) {
      return false;
    }
    // An empty range may come with no buffer at all, which memcpy must not be handed.
    if (!out.empty()) {
      std::memcpy(out.data(), bytes_.data() + offset, out.size());
    }
    return true;
  }

 private:
  std::span<const std::byte> bytes_;
};

}  // namespace talvenor::files
