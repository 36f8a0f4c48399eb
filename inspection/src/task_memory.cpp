#include "talvenor/inspection/task_memory.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <stdexcept>

#include "talvenor/utf8.h"

namespace talvenor {
namespace {

// Strings are read a page at a time so that a string ending just before an
// unmapped page is still read whole. A fixed size, not the kernel's page size.
constexpr std::uint64_t kChunkBoundary = 4096;

}  // namespace

TaskMemory TaskMemory::current() {
  return TaskMemory(mach::mach_task_self_);
}

bool TaskMemory::readInto(std::uint64_t address, void* out, std::size_t count) const {
  if (address == 0 || count == 0) {
    return false;
  }
  mach::vm_size_t copied = 0;
  const auto result = mach::vm_read_overwrite(
      task_, address, count, static_cast<mach::vm_address_t>(reinterpret_cast<std::uintptr_t>(out)),
      &copied);
  return result == mach::KERN_SUCCESS && copied == count;
}

std::optional<std::vector<std::byte>> TaskMemory::read(std::uint64_t address,
                                                       std::ptrdiff_t count) const {
  if (count < 1 || address == 0) {
    return std::nullopt;
  }
  // A range that wraps past the top of the address space cannot be read; do not
  // allocate for it.
  if (address - 1 > UINT64_MAX - static_cast<std::uint64_t>(count)) {
    return std::nullopt;
  }
  // A count no caller bounded (a corrupt size field) must not take the reader down.
  std::vector<std::byte> bytes;
  try {
    bytes.resize(static_cast<std::size_t>(count));
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  } catch (const std::length_error&) {
    return std::nullopt;
  }
  if (!readInto(address, bytes.data(), bytes.size())) {
    return std::nullopt;
  }
  return bytes;
}

std::optional<std::string> TaskMemory::readCString(std::uint64_t at, std::ptrdiff_t limit) const {
  if (at == 0 || limit < 1) {
    return std::nullopt;
  }
  const auto wanted = static_cast<std::uint64_t>(limit);
  std::string collected;
  std::uint64_t cursor = at;
  std::array<char, kChunkBoundary> chunk;
  while (collected.size() < wanted) {
    const std::uint64_t size =
        std::min(wanted - collected.size(), kChunkBoundary - cursor % kChunkBoundary);
    const auto bytes = static_cast<std::size_t>(size);
    if (!readInto(cursor, chunk.data(), bytes)) {
      break;
    }
    if (const void* zero = std::memchr(chunk.data(), 0, bytes)) {
      collected.append(chunk.data(),
                       static_cast<std::size_t>(static_cast<const char*>(zero) - chunk.data()));
      return repairUtf8(collected);
    }
    collected.append(chunk.data(), bytes);
    // The chunk ended at the top of the address space: there is nothing after it.
    if (size > UINT64_MAX - cursor) {
      break;
    }
    cursor += size;
  }
  if (collected.empty()) {
    return std::nullopt;
  }
  return repairUtf8(collected);
}

}  // namespace talvenor
