#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "macho_builder.h"
#include "talvenor/mach/snapshot_task.h"

namespace talvenor::test {

// A Mach-O executable file as the linker wrote it, with the layout facts a loader needs,
// taken straight from the file's own load commands (throws on a file it cannot follow:
// the files are the tests' own, so a throw is a broken fixture).
struct MachOFile {
  struct Segment {
    std::string name;
    std::uint64_t vmaddr = 0;
    std::uint64_t vmsize = 0;
    std::uint64_t fileoff = 0;
    std::uint64_t filesize = 0;
    std::uint32_t initprot = 0;
    std::size_t commandOffset = 0;  // of its load command, in the file
  };
  struct Section {
    std::string segment;
    std::string name;
    std::uint64_t addr = 0;
    std::uint64_t size = 0;
    std::uint32_t offset = 0;  // in the file
  };

  std::vector<std::byte> bytes;
  std::vector<Segment> segments;
  std::vector<Section> sections;
  std::optional<std::array<std::uint8_t, 16>> uuid;

  static MachOFile parse(std::vector<std::byte> bytes) {
    MachOFile file;
    file.bytes = std::move(bytes);
    const auto& b = file.bytes;
    if (get32(b, 0) != 0xFEEDFACF) {
      throw std::runtime_error("not a 64-bit Mach-O file");
    }
    const auto name = [&](std::size_t at) {
      std::string text;
      for (std::size_t i = 0; i < 16 && b.at(at + i) != std::byte{0}; ++i) {
        text.push_back(static_cast<char>(b.at(at + i)));
      }
      return text;
    };
    std::size_t offset = 32;
    for (std::uint32_t i = 0; i < get32(b, 16); ++i) {
      const std::uint32_t kind = get32(b, offset);
      const std::uint32_t size = get32(b, offset + 4);
      if (kind == 0x19) {
        file.segments.push_back(Segment{name(offset + 8), get64(b, offset + 24),
                                        get64(b, offset + 32), get64(b, offset + 40),
                                        get64(b, offset + 48), get32(b, offset + 60), offset});
        for (std::uint32_t s = 0; s < get32(b, offset + 64); ++s) {
          const std::size_t record = offset + 72 + 80 * std::size_t{s};
          file.sections.push_back(Section{name(offset + 8), name(record), get64(b, record + 32),
                                          get64(b, record + 40), get32(b, record + 48)});
        }
      } else if (kind == 0x1B && !file.uuid) {
        std::array<std::uint8_t, 16> id{};
        for (std::size_t k = 0; k < 16; ++k) {
          id[k] = std::to_integer<std::uint8_t>(b.at(offset + 8 + k));
        }
        file.uuid = id;
      }
      offset += size;
    }
    return file;
  }

  const Segment& segment(const std::string& segmentName) const {
    for (const auto& candidate : segments) {
      if (candidate.name == segmentName) {
        return candidate;
      }
    }
    throw std::runtime_error("no segment " + segmentName);
  }

  const Section& section(const std::string& segmentName, const std::string& sectionName) const {
    for (const auto& candidate : sections) {
      if (candidate.segment == segmentName && candidate.name == sectionName) {
        return candidate;
      }
    }
    throw std::runtime_error("no section " + segmentName + "," + sectionName);
  }

  // The file's bytes of a section.
  std::vector<std::byte> contents(const Section& of) const {
    const auto first = bytes.begin() + static_cast<std::ptrdiff_t>(of.offset);
    return std::vector<std::byte>(first, first + static_cast<std::ptrdiff_t>(of.size));
  }
};

// Maps the file into a task as the loader would, `slide` bytes above its linked
// addresses: each segment's file bytes at vmaddr + slide, zero-filled to its vmsize.
// Segments that are never accessible (the zero page) are left unmapped. Returns the
// address of the Mach-O header (the start of __TEXT, which begins at file offset 0).
inline std::uint64_t loadImage(mach::SnapshotTask& task, const MachOFile& file,
                               std::uint64_t slide) {
  for (const auto& segment : file.segments) {
    if (segment.initprot == 0 || segment.vmsize == 0) {
      continue;
    }
    std::vector<std::byte> memory(segment.vmsize);
    const std::uint64_t copied = std::min(segment.filesize, segment.vmsize);
    const auto first = file.bytes.begin() + static_cast<std::ptrdiff_t>(segment.fileoff);
    std::copy(first, first + static_cast<std::ptrdiff_t>(copied), memory.begin());
    task.map(segment.vmaddr + slide, std::move(memory));
  }
  return file.segment("__TEXT").vmaddr + slide;
}

}  // namespace talvenor::test
