#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "talvenor/mach/task_provider.h"

namespace talvenor::mach::detail {

// The calling process as a task: its memory read through the kernel's
// cross-process copy, so an unmapped address fails instead of faulting, and its
// footprint taken from the kernel's per-process memory accounting. Its threads
// cannot be listed: a process cannot stop itself to read its own registers.
class SelfTask final : public TaskProvider {
 public:
  bool read(std::uint64_t address, std::span<std::byte> out) override;
  std::optional<std::size_t> threadCount() override { return std::nullopt; }
  std::optional<ThreadRegisters> threadState(std::size_t) override { return std::nullopt; }
  std::optional<ExceptionState> exceptionState(std::size_t) override { return std::nullopt; }
  std::optional<std::uint64_t> threadId(std::size_t) override { return std::nullopt; }
  std::optional<std::string> threadName(std::size_t) override { return std::nullopt; }
  std::optional<std::uint64_t> physicalFootprint() override;
};

}  // namespace talvenor::mach::detail
