#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

namespace talvenor::live {

// Reads exactly out.size() bytes of a crashed process's memory at `address`, or returns
// false (nothing partial): a live process's, or a saved one's.
using ReadMemory = std::function<bool(std::uint64_t address, std::span<std::byte> out)>;

}  // namespace talvenor::live
