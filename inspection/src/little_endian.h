#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace talvenor {

// The little-endian unsigned number of `width` bytes (at most 8) at `offset`, or absent
// when any of them lies outside the bytes. Everything read from a crashed task is
// little-endian.
inline std::optional<std::uint64_t> littleEndian(std::span<const std::byte> bytes,
                                                 std::uint64_t offset, std::size_t width) {
  if (offset > bytes.size() || bytes.size() - offset < width) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (std::size_t i = width; i-- > 0;) {
    value = (value << 8) | std::to_integer<std::uint64_t>(bytes[offset + i]);
  }
  return value;
}

}  // namespace talvenor
