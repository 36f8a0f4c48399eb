#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "talvenor/report.h"

// The byte format of the breadcrumbs buffer that the application keeps in a named
// section of its executable, shared by the recorder that writes it and the readers
// that decode it. All integers are little-endian; text fields hold UTF-8 and end at
// their first zero byte or at their full width.
//
//   offset  width  content
//        0      8  magic "TALVENOR"
//        8      4  format version (1)
//       12      4  line width W (160 as written)
//       16      4  line count L (24 as written)
//       20      4  write counter n: lines ever appended, wrapping modulo 2^32
//       24     40  run identifier
//       64    128  current screen
//      192  W x L  L line slots; after n appends the newest is in slot (n - 1) mod L
//
// Example:
//   if (auto crumbs = TalvenorCrumbsLayout::decode(bytes)) { show(crumbs->lines); }
namespace talvenor::TalvenorCrumbsLayout {

// The 8 bytes "TALVENOR" read as one little-endian number.
inline constexpr std::uint64_t magic = 0x524F4E45564C4154;
inline constexpr std::uint32_t version = 1;
inline constexpr std::string_view segment = "__DATA";
inline constexpr std::string_view section = "__talvenor";
inline constexpr std::ptrdiff_t size = 4032;

// Field offsets and widths, and the line geometry the recorder writes with. The
// decoder takes the geometry from the header and does not assume it.
inline constexpr std::size_t headerSize = 24;
inline constexpr std::size_t versionOffset = 8;
inline constexpr std::size_t lineWidthOffset = 12;
inline constexpr std::size_t lineCountOffset = 16;
inline constexpr std::size_t counterOffset = 20;
inline constexpr std::size_t runIDOffset = 24;
inline constexpr std::size_t runIDWidth = 40;
inline constexpr std::size_t screenOffset = 64;
inline constexpr std::size_t screenWidth = 128;
inline constexpr std::size_t linesOffset = 192;
inline constexpr std::uint32_t lineWidth = 160;
inline constexpr std::uint32_t lineCount = 24;
static_assert(linesOffset + std::size_t{lineWidth} * lineCount == static_cast<std::size_t>(size));

// The breadcrumbs in a buffer of any length, lines oldest first; absent when the buffer
// is shorter than its header says, or the magic, version, width or count is wrong.
// Empty run identifier and screen come back absent; empty lines are kept.
std::optional<TalvenorReport::Crumbs> decode(std::span<const std::byte> bytes);

}  // namespace talvenor::TalvenorCrumbsLayout
