#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "talvenor/foundation/regular_file.h"

namespace talvenor::corpse {

// How an image file lies in memory once a loader has mapped it: its loadable segments at
// the addresses the file was linked for. Only what a loader needs is read: a 64-bit
// Mach-O file (LC_SEGMENT_64 commands) or a 64-bit little-endian ELF file (PT_LOAD
// program headers). Everything in the file is checked against its size; a file that
// does not hold together is refused as a whole, as a loader would refuse it.
//
// Example:
//   if (auto layout = readImageLayout("/sysroot/usr/lib/libdemo.so")) {
//     std::uint64_t slide = baseAddress - layout->linkAddress;
//     for (const auto& segment : layout->segments) { /* map at segment.address + slide */ }
//   }
struct ImageLayout {
  enum class Format { machO, elf };

  // One loadable segment: `fileSize` bytes of the file from `fileOffset` at `address`,
  // then zeros up to `memorySize` (never smaller than `fileSize`, never 0).
  struct Segment {
    std::uint64_t address = 0;
    std::uint64_t memorySize = 0;
    std::uint64_t fileOffset = 0;
    std::uint64_t fileSize = 0;
  };

  Format format = Format::machO;
  // The linked address of the image's first byte, the one a loaded image's base address
  // stands for: the __TEXT segment's vmaddr in Mach-O, the lowest PT_LOAD p_vaddr rounded
  // down to the 4 KiB page in ELF. Every segment lies at or above it (a file with a
  // segment below it is refused).
  std::uint64_t linkAddress = 0;
  // In file order; Mach-O's __PAGEZERO and segments of vmsize 0 are left out.
  std::vector<Segment> segments;

  // The bytes from linkAddress to the end of the highest segment.
  std::uint64_t extent() const;
};

// The most memory the segments of one image may take together (1 GiB): a larger image
// is refused rather than allocated.
inline constexpr std::uint64_t kMaxImageMemory = std::uint64_t{1} << 30;

// The layout of the file's bytes, or absent when they are not a loadable 64-bit Mach-O
// or ELF image (fat Mach-O files and ELF files with PN_XNUM program headers included).
std::optional<ImageLayout> readImageLayout(std::span<const std::byte> file);
// The same for a file on disk, reading only the headers; absent also when it cannot be
// read.
std::optional<ImageLayout> readImageLayout(const std::filesystem::path& file);
// The same for a file already open.
std::optional<ImageLayout> readImageLayout(const files::RegularFile& file);

}  // namespace talvenor::corpse
