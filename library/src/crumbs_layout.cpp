#include "talvenor/crumbs_layout.h"

#include <algorithm>
#include <limits>
#include <string>

#include "talvenor/utf8.h"

namespace talvenor::TalvenorCrumbsLayout {
namespace {

using Bytes = std::span<const std::byte>;

// The little-endian number of `width` bytes at `offset`; the caller has checked bounds.
std::uint64_t littleEndian(Bytes bytes, std::size_t offset, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = width; i-- > 0;) {
    value = (value << 8) | std::to_integer<std::uint64_t>(bytes[offset + i]);
  }
  return value;
}

std::uint32_t u32(Bytes bytes, std::size_t offset) {
  return static_cast<std::uint32_t>(littleEndian(bytes, offset, 4));
}

// A text field: at most `width` bytes from `offset` (cut at the end of the buffer), up
// to the first zero byte, decoded with repair.
std::string textField(Bytes bytes, std::uint64_t offset, std::uint64_t width) {
  if (offset >= bytes.size()) {
    return {};
  }
  auto field = bytes.subspan(
      static_cast<std::size_t>(offset),
      static_cast<std::size_t>(std::min<std::uint64_t>(width, bytes.size() - offset)));
  const auto zero = std::find(field.begin(), field.end(), std::byte{0});
  field = field.first(static_cast<std::size_t>(zero - field.begin()));
  return repairUtf8(std::string_view(reinterpret_cast<const char*>(field.data()), field.size()));
}

std::optional<std::string> nonEmpty(std::string text) {
  if (text.empty()) {
    return std::nullopt;
  }
  return text;
}

}  // namespace

std::optional<TalvenorReport::Crumbs> decode(std::span<const std::byte> bytes) {
  if (bytes.size() < headerSize) {
    return std::nullopt;
  }
  if (littleEndian(bytes, 0, 8) != magic || u32(bytes, versionOffset) != version) {
    return std::nullopt;
  }
  const std::uint32_t width = u32(bytes, lineWidthOffset);
  const std::uint32_t count = u32(bytes, lineCountOffset);
  const std::uint32_t written = u32(bytes, counterOffset);
  if (width == 0 || count == 0) {
    return std::nullopt;
  }
  // W x L + 192 as a signed 64-bit number; a header whose slots cannot fit is refused.
  std::int64_t needed = 0;
  if (__builtin_mul_overflow(std::int64_t{width}, std::int64_t{count}, &needed) ||
      __builtin_add_overflow(needed, std::int64_t{linesOffset}, &needed) ||
      bytes.size() < static_cast<std::uint64_t>(needed)) {
    return std::nullopt;
  }

  TalvenorReport::Crumbs crumbs;
  crumbs.runID = nonEmpty(textField(bytes, runIDOffset, runIDWidth));
  crumbs.screen = nonEmpty(textField(bytes, screenOffset, screenWidth));
  const std::uint32_t kept = std::min(written, count);
  const std::uint32_t start = written > count ? written % count : 0;
  crumbs.lines.reserve(kept);
  for (std::uint32_t i = 0; i < kept; ++i) {
    // start + i < 2 x L fits in 64 bits, and every slot lies inside the checked size.
    const std::uint64_t slot = (std::uint64_t{start} + i) % count;
    crumbs.lines.push_back(textField(bytes, linesOffset + std::uint64_t{width} * slot, width));
  }
  return crumbs;
}

}  // namespace talvenor::TalvenorCrumbsLayout
