#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "talvenor/inspection/task_memory.h"
#include "talvenor/mach/snapshot_task.h"

namespace talvenor::test {

// Little-endian stores into a byte buffer, for building and patching images.
inline void put32(std::vector<std::byte>& bytes, std::size_t offset, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) {
    bytes.at(offset + i) = static_cast<std::byte>(value >> (8 * i));
  }
}

inline void put64(std::vector<std::byte>& bytes, std::size_t offset, std::uint64_t value) {
  for (std::size_t i = 0; i < 8; ++i) {
    bytes.at(offset + i) = static_cast<std::byte>(value >> (8 * i));
  }
}

inline std::uint32_t get32(const std::vector<std::byte>& bytes, std::size_t offset) {
  std::uint32_t value = 0;
  for (std::size_t i = 4; i-- > 0;) {
    value = (value << 8) | std::to_integer<std::uint32_t>(bytes.at(offset + i));
  }
  return value;
}

inline std::uint64_t get64(const std::vector<std::byte>& bytes, std::size_t offset) {
  return std::uint64_t{get32(bytes, offset)} | (std::uint64_t{get32(bytes, offset + 4)} << 32);
}

// Writes the bytes of a text into a fixed-width field: all of them up to the width,
// so a 16-byte name is stored without a terminating zero.
inline void putName(std::vector<std::byte>& bytes, std::size_t offset, std::string_view name,
                    std::size_t width = 16) {
  for (std::size_t i = 0; i < width; ++i) {
    bytes.at(offset + i) = i < name.size() ? static_cast<std::byte>(name[i]) : std::byte{0};
  }
}

// Writes a 64-bit Mach-O header and its load commands, as a linker would lay them out
// at the start of an image. Commands are kept in the order they are added; the
// offsets of each one in the built bytes are known, so tests can patch them.
//
// Example:
//   MachOBuilder builder;
//   builder.segment("__TEXT", 0x100000000, 0x4000, {{"__text", 0x100000400, 0x20}});
//   std::vector<std::byte> image = builder.build();
class MachOBuilder {
 public:
  struct SectionSpec {
    std::string name;
    std::uint64_t address = 0;
    std::uint64_t size = 0;
  };

  static constexpr std::size_t kHeaderSize = 32;

  MachOBuilder& fileType(std::uint32_t type) {
    fileType_ = type;
    return *this;
  }

  MachOBuilder& segment(std::string_view name, std::uint64_t vmaddr, std::uint64_t vmsize,
                        const std::vector<SectionSpec>& sections = {}) {
    std::vector<std::byte> command(72 + 80 * sections.size());
    put32(command, 0, 0x19);
    put32(command, 4, static_cast<std::uint32_t>(command.size()));
    putName(command, 8, name);
    put64(command, 24, vmaddr);
    put64(command, 32, vmsize);
    put32(command, 64, static_cast<std::uint32_t>(sections.size()));
    for (std::size_t i = 0; i < sections.size(); ++i) {
      const std::size_t record = 72 + 80 * i;
      putName(command, record, sections[i].name);
      putName(command, record + 16, name);
      put64(command, record + 32, sections[i].address);
      put64(command, record + 40, sections[i].size);
    }
    commands_.push_back(std::move(command));
    return *this;
  }

  MachOBuilder& uuid(const std::array<std::uint8_t, 16>& id) {
    std::vector<std::byte> command(24);
    put32(command, 0, 0x1B);
    put32(command, 4, 24);
    std::transform(id.begin(), id.end(), command.begin() + 8,
                   [](std::uint8_t b) { return std::byte{b}; });
    commands_.push_back(std::move(command));
    return *this;
  }

  // Any other command: its kind and the bytes after its 8-byte head.
  MachOBuilder& command(std::uint32_t kind, std::vector<std::byte> body) {
    std::vector<std::byte> command(8);
    put32(command, 0, kind);
    put32(command, 4, static_cast<std::uint32_t>(8 + body.size()));
    command.insert(command.end(), body.begin(), body.end());
    commands_.push_back(std::move(command));
    return *this;
  }

  // The offset of command `index` in the built bytes.
  std::size_t offsetOf(std::size_t index) const {
    std::size_t offset = kHeaderSize;
    for (std::size_t i = 0; i < index; ++i) {
      offset += commands_.at(i).size();
    }
    return offset;
  }

  std::size_t commandsSize() const { return offsetOf(commands_.size()) - kHeaderSize; }

  std::vector<std::byte> build() const {
    std::vector<std::byte> bytes(kHeaderSize);
    put32(bytes, 0, 0xFEEDFACF);
    put32(bytes, 4, 0x0100000C);  // arm64
    put32(bytes, 12, fileType_);
    put32(bytes, 16, static_cast<std::uint32_t>(commands_.size()));
    put32(bytes, 20, static_cast<std::uint32_t>(commandsSize()));
    for (const auto& command : commands_) {
      bytes.insert(bytes.end(), command.begin(), command.end());
    }
    return bytes;
  }

 private:
  std::uint32_t fileType_ = 2;
  std::vector<std::vector<std::byte>> commands_;
};

// A task held in memory behind a port of its own, for the length of a test.
//
// Example:
//   MappedTask mapped;
//   mapped.task->map(0x100004000, image);
//   auto view = MachOImage::make(mapped.memory(), 0x100004000);
struct MappedTask {
  std::shared_ptr<mach::SnapshotTask> task = std::make_shared<mach::SnapshotTask>();
  mach::ScopedTaskPort port{task};

  TaskMemory memory() const { return TaskMemory(port.port()); }
};

}  // namespace talvenor::test
