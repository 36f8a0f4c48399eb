#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "talvenor/mach/mach.h"

namespace talvenor {

// Reads bytes out of a task's address space through its port: whole ranges or
// nothing. It only reads, never caches, and reports every failure as an absent value.
//
// Example:
//   TaskMemory memory(corpsePort);
//   auto header = memory.read(address, 32);                  // 32 bytes or nothing
//   auto word = memory.read<std::uint64_t>(address);
//   auto text = memory.readCString(messageAddress, 4096);
class TaskMemory {
 public:
  explicit TaskMemory(mach::mach_port_t task) : task_(task) {}

  // A reader on the calling process's own task.
  static TaskMemory current();

  mach::mach_port_t task() const { return task_; }

  // Exactly `count` bytes at `address`, or absent (count below 1, address 0, or any
  // part of the range unreadable).
  std::optional<std::vector<std::byte>> read(std::uint64_t address, std::ptrdiff_t count) const;

  // A plain value of type T made from the bytes at `address` (no alignment needed).
  template <typename T>
  std::optional<T> read(std::uint64_t address) const {
    static_assert(std::is_trivially_copyable_v<T>);
    // Read straight into a local buffer: stack walks make one typed read per frame.
    std::array<std::byte, sizeof(T)> bytes{};
    if (!readInto(address, bytes.data(), bytes.size())) {
      return std::nullopt;
    }
    return std::bit_cast<T>(bytes);
  }

  // The zero-terminated string at `at`, at most `limit` bytes, read in chunks that
  // never cross a 4096-byte boundary and decoded as UTF-8 with repair. When no zero
  // byte comes within `limit` bytes, or a later chunk is unreadable, the bytes
  // collected so far are the text. Absent for address 0, a limit below 1, or an
  // unreadable first chunk.
  std::optional<std::string> readCString(std::uint64_t at, std::ptrdiff_t limit) const;

 private:
  // One vm_read_overwrite of `count` bytes into `out`; true only when all of them
  // were copied. Address 0 and a count of 0 fail.
  bool readInto(std::uint64_t address, void* out, std::size_t count) const;

  mach::mach_port_t task_;
};

}  // namespace talvenor
