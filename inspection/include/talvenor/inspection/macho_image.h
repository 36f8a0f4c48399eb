#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "talvenor/inspection/image_section.h"
#include "talvenor/inspection/task_memory.h"
#include "talvenor/foundation/uuid.h"

namespace talvenor {

// A read-only view of a 64-bit Mach-O image as it lies mapped in a task's memory,
// located by the address of its header. The header and the whole load-command area
// are copied once, when the view is made; segments, sections and the UUID are derived
// from that copy on every call, and section contents are read from the task on demand.
// Every address reported is slid, as mapped in the task.
//
// The load commands are foreign bytes: every walk stops at the first command that is
// shorter than 8 bytes or runs past the area, and keeps what it found before it. A
// segment command too short for its fixed 72 bytes is skipped (it yields no segment and
// no sections, and cannot give the slide); nothing is ever read outside the copy.
//
// Example:
//   if (auto image = MachOImage::make(memory, baseAddress)) {
//     if (auto section = image->section("__crash_info", "__DATA")) {
//       auto bytes = image->contents(*section);
//     }
//   }
class MachOImage {
 public:
  struct Segment {
    std::string name;
    std::uint64_t address = 0;  // slid
    std::uint64_t size = 0;

    friend bool operator==(const Segment&, const Segment&) = default;
  };

  // The section record shared with the ELF view; `segment` is the name of the segment
  // command that lists the section.
  using Section = ImageSection;

  // The view of the image whose header lies at `baseAddress`, or absent when the
  // header is unreadable, is not a 64-bit little-endian Mach-O header, has no load
  // commands, or claims a load-command area of 0 or 0x100000 bytes and more, or when
  // that area is unreadable.
  static std::optional<MachOImage> make(const TaskMemory& memory, std::uint64_t baseAddress);

  const TaskMemory& memory() const { return memory_; }
  std::uint64_t baseAddress() const { return baseAddress_; }
  std::uint32_t fileType() const { return fileType_; }
  // The copy of the load-command area, taken when the view was made.
  const std::vector<std::byte>& commands() const { return commands_; }
  // baseAddress minus the unslid address of the first __TEXT segment (modulo 2^64), or 0
  // when there is no __TEXT segment.
  std::int64_t slide() const { return slide_; }

  bool isExecutable() const;

  // Every 64-bit segment command, in load-command order, __PAGEZERO and __LINKEDIT too.
  std::vector<Segment> segments() const;
  // Every section of every segment, in load-command order and then record order. A
  // section count that runs past the area ends that segment's sections there.
  std::vector<Section> sections() const;
  // The first section named `name`, and in the segment `in` when one is given.
  std::optional<Section> section(std::string_view name,
                                 std::optional<std::string_view> in = std::nullopt) const;
  // The section's bytes read from the task now; absent for a size of 0 or above
  // 0xFFFFFF (nothing is read then) and for an unreadable range.
  std::optional<std::vector<std::byte>> contents(const Section& section) const;
  // The UUID of the first complete LC_UUID command, or absent.
  std::optional<UUID> uuid() const;

 private:
  MachOImage(TaskMemory memory, std::uint64_t baseAddress, std::uint32_t fileType,
             std::vector<std::byte> commands)
      : memory_(memory),
        baseAddress_(baseAddress),
        fileType_(fileType),
        commands_(std::move(commands)) {}

  TaskMemory memory_;
  std::uint64_t baseAddress_;
  std::uint32_t fileType_;
  std::vector<std::byte> commands_;
  std::int64_t slide_ = 0;
};

}  // namespace talvenor
