#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "talvenor/mach/task_provider.h"

namespace talvenor::mach {

// A task held wholly in memory: regions of bytes at addresses, and threads whose
// every part is optional. A query fails exactly when its part is missing; a read
// succeeds only when regions (adjacent ones together) cover the whole range. Used by
// tests and by saved corpse files.
class SnapshotTask final : public TaskProvider {
 public:
  struct Thread {
    std::optional<ThreadRegisters> state{};
    std::optional<ExceptionState> exceptionState{};
    std::optional<std::uint64_t> id{};
    std::optional<std::string> name{};
  };

  // Places bytes at an address. A later region replaces the bytes of earlier ones
  // where they overlap.
  void map(std::uint64_t address, std::vector<std::byte> bytes);
  void map(std::uint64_t address, const void* bytes, std::size_t size);
  void addThread(Thread thread) { threads_.push_back(std::move(thread)); }
  // Makes task_threads fail, as for a task whose threads cannot be listed.
  void setThreadListFails(bool fails) { threadListFails_ = fails; }
  void setPhysicalFootprint(std::optional<std::uint64_t> bytes) { footprint_ = bytes; }

  bool read(std::uint64_t address, std::span<std::byte> out) override;
  std::optional<std::size_t> threadCount() override;
  std::optional<ThreadRegisters> threadState(std::size_t thread) override;
  std::optional<ExceptionState> exceptionState(std::size_t thread) override;
  std::optional<std::uint64_t> threadId(std::size_t thread) override;
  std::optional<std::string> threadName(std::size_t thread) override;
  std::optional<std::uint64_t> physicalFootprint() override { return footprint_; }

 private:
  // Non-overlapping regions keyed by start address.
  std::map<std::uint64_t, std::vector<std::byte>> regions_;
  std::vector<Thread> threads_;
  bool threadListFails_ = false;
  std::optional<std::uint64_t> footprint_;
};

}  // namespace talvenor::mach
