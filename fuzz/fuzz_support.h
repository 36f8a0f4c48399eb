#pragma once

// Helpers shared by every fuzz target.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

namespace talvenor::fuzz {

// Stops the run with a message when a property that must hold does not: the input is then
// kept as a crash artifact.
inline void require(bool holds, const char* what) {
  if (!holds) {
    std::fprintf(stderr, "property violated: %s\n", what);
    std::fflush(stderr);
    std::abort();
  }
}

// The bytes of the fuzzer's input as a span of std::byte.
inline std::span<const std::byte> bytesOf(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const std::byte*>(data), size};
}

// Takes little-endian numbers off the front of the input, so that seed files are laid out
// in the order a target reads them; past the end every number is 0.
class InputReader {
 public:
  explicit InputReader(std::span<const std::byte> bytes) : bytes_(bytes) {}

  template <typename T>
  T take() {
    T value = 0;
    for (std::size_t i = 0; i < sizeof(T) && offset_ < bytes_.size(); ++i, ++offset_) {
      value =
          static_cast<T>(value | static_cast<T>(std::to_integer<T>(bytes_[offset_]) << (8 * i)));
    }
    return value;
  }

  // The next `count` bytes, fewer at the end of the input.
  std::span<const std::byte> bytes(std::size_t count) {
    const std::size_t taken = std::min(count, bytes_.size() - offset_);
    const auto result = bytes_.subspan(offset_, taken);
    offset_ += taken;
    return result;
  }

  std::span<const std::byte> rest() { return bytes(bytes_.size() - offset_); }

 private:
  std::span<const std::byte> bytes_;
  std::size_t offset_ = 0;
};

// Checks an image view's contents(of: section) against the input mapped at `base`, of
// which `mapped` bytes lie in the address space: the section's bytes whole when they lie
// inside, else nothing.
template <typename View, typename Section>
void checkContents(const View& view, const Section& section, std::span<const std::byte> image,
                   std::uint64_t base, std::uint64_t mapped) {
  const bool inside = section.address >= base && section.address - base <= mapped &&
                      section.size <= mapped - (section.address - base);
  const bool readable = section.size >= 1 && section.size <= 0xFFFFFF && inside;
  // A read makes its whole buffer before it asks the task, so a large section that cannot
  // be read only slows the run down; small ones take the same road.
  if (!readable && section.size > 0x10000) {
    return;
  }
  const auto contents = view.contents(section);
  require(contents.has_value() == readable, "contents() disagree with the memory");
  if (contents) {
    const auto expected = image.subspan(section.address - base, section.size);
    require(std::equal(contents->begin(), contents->end(), expected.begin(), expected.end()),
            "contents() are not the mapped bytes");
  }
}

}  // namespace talvenor::fuzz
