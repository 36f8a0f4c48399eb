#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "talvenor/crashreport/crashed_process.h"
#include "talvenor/mach/snapshot_task.h"
#include "talvenor/mach/task_provider.h"

namespace talvenor::test {

// A crashed process over a snapshot task, whose port it holds for its own lifetime.
// Symbolication answers from `symbols` (an empty list for an unknown address) and
// records every call it receives; the optional hooks answer from the members of their
// names, and give nothing by default.
//
// Example:
//   auto process = std::make_shared<FakeCrashedProcess>();
//   process->task->addThread({.state = mach::ThreadRegisters{.pc = 0x1000}});
//   process->symbols[0x1000] = {SymbolicatedFrame{"main", 0, std::nullopt, std::nullopt, false}};
//   TalvenorReport report = reporter.report(process);
class FakeCrashedProcess final : public CrashedProcess {
 public:
  explicit FakeCrashedProcess(
      std::shared_ptr<mach::SnapshotTask> snapshot = std::make_shared<mach::SnapshotTask>())
      : task(std::move(snapshot)), port_(task) {}

  CrashReason reason() const override { return crashReason; }
  mach::mach_port_t corpsePort() const override { return port_.port(); }
  std::vector<BinaryImageInfo> binaryImages() const override { return images; }

  std::vector<std::vector<SymbolicatedFrame>> symbolicateAddresses(
      const std::vector<std::uint64_t>& addresses) const override {
    calls.push_back(addresses);
    std::vector<std::vector<SymbolicatedFrame>> lists;
    for (std::uint64_t address : addresses) {
      if (answerLimit && lists.size() == *answerLimit) {
        break;
      }
      const auto found = symbols.find(address);
      lists.push_back(found == symbols.end() ? std::vector<SymbolicatedFrame>{} : found->second);
    }
    return lists;
  }

  // Stacks from `unwound`; none for the threads it does not have.
  std::optional<UnwoundFrames> unwindStack(std::size_t thread, std::size_t limit) const override {
    unwindCalls.emplace_back(thread, limit);
    const auto found = unwound.find(thread);
    return found == unwound.end() ? std::nullopt : std::optional(found->second);
  }

  std::map<std::string, std::uint64_t> nativeRegisters(std::size_t thread) const override {
    const auto found = native.find(thread);
    return found == native.end() ? std::map<std::string, std::uint64_t>{} : found->second;
  }

  std::optional<ProcessFacts> processFacts() const override { return facts; }

  std::optional<FloatingPointState> floatingPointState(std::size_t thread) const override {
    const auto found = floatingPoint.find(thread);
    return found == floatingPoint.end() ? std::nullopt : std::optional(found->second);
  }

  // `files`, without its environment unless asked for.
  ProcessFiles processFiles(bool environment) const override {
    ProcessFiles given = files;
    if (!environment) {
      given.environment.reset();
    }
    return given;
  }

  std::shared_ptr<mach::SnapshotTask> task;
  CrashReason crashReason;
  std::vector<BinaryImageInfo> images;
  std::map<std::uint64_t, std::vector<SymbolicatedFrame>> symbols;
  // When set, symbolication answers no more than this many lists.
  std::optional<std::size_t> answerLimit;
  // The address lists symbolication was called with, in call order.
  mutable std::vector<std::vector<std::uint64_t>> calls;
  // Per thread position: an unwinder's stack.
  std::map<std::size_t, UnwoundFrames> unwound;
  // The (thread, limit) pairs unwinding was asked for, in call order.
  mutable std::vector<std::pair<std::size_t, std::size_t>> unwindCalls;
  // Per thread position: registers under the machine's own names.
  std::map<std::size_t, std::map<std::string, std::uint64_t>> native;
  std::optional<ProcessFacts> facts;
  // Per thread position: its floating-point state.
  std::map<std::size_t, FloatingPointState> floatingPoint;
  ProcessFiles files;

 private:
  mach::ScopedTaskPort port_;
};

}  // namespace talvenor::test
