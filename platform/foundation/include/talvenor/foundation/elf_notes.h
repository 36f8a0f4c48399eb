#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

// The notes of an ELF file or image (a PT_NOTE segment's, a note section's), read from
// bytes that may be anything: every size is checked against the bytes that hold it.
namespace talvenor::elf {

// The most bytes a GNU build id may have; the usual linkers write 20.
inline constexpr std::size_t kMaxBuildIdSize = 64;

// The GNU build id among one note area's notes, whose names and descriptors are padded to
// `alignment` (4 or 8): its bytes. Absent when the notes hold none, one of them runs past the
// bytes, or the build id is empty or longer than kMaxBuildIdSize.
std::optional<std::vector<std::uint8_t>> gnuBuildIdInNotes(std::span<const std::byte> notes,
                                                           std::uint64_t alignment);

}  // namespace talvenor::elf
