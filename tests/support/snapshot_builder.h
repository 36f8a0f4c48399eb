#pragma once

// Small helpers for laying out bytes, words and frame records in a snapshot task.

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string_view>
#include <vector>

#include "talvenor/mach/snapshot_task.h"

namespace talvenor::test {

inline std::vector<std::byte> bytesOf(std::string_view text) {
  std::vector<std::byte> bytes(text.size());
  std::memcpy(bytes.data(), text.data(), text.size());
  return bytes;
}

// Little-endian 64-bit words, as the crashed task holds them.
inline void mapWords(mach::SnapshotTask& task, std::uint64_t address,
                     std::initializer_list<std::uint64_t> words) {
  std::vector<std::byte> bytes(words.size() * 8);
  std::size_t at = 0;
  for (std::uint64_t word : words) {
    for (int shift = 0; shift < 64; shift += 8) {
      bytes[at++] = static_cast<std::byte>(word >> shift);
    }
  }
  task.map(address, std::move(bytes));
}

// A frame record (or an asynchronous context): caller's frame, return address.
inline void mapFrameRecord(mach::SnapshotTask& task, std::uint64_t address,
                           std::uint64_t callerFrame, std::uint64_t returnAddress) {
  mapWords(task, address, {callerFrame, returnAddress});
}

inline void mapText(mach::SnapshotTask& task, std::uint64_t address, std::string_view text) {
  task.map(address, bytesOf(text));
}

}  // namespace talvenor::test
