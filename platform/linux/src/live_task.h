#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "talvenor/mach/task_provider.h"

namespace talvenor::live {

// One thread of a stopped process, read while it was stopped.
struct StoppedThread {
  pid_t tid = 0;
  std::optional<std::string> name;
  std::optional<mach::ThreadRegisters> registers;
  mach::ExceptionState exceptionState;
};

// A process stopped under ptrace, behind a task port: memory is read live through
// process_vm_readv (the whole range or nothing); the threads are those read when the
// process was stopped, in /proc/PID/task order.
class LiveTask final : public mach::TaskProvider {
 public:
  LiveTask(pid_t pid, std::vector<StoppedThread> threads)
      : pid_(pid), threads_(std::move(threads)) {}

  bool read(std::uint64_t address, std::span<std::byte> out) override;
  std::optional<std::size_t> threadCount() override { return threads_.size(); }
  std::optional<mach::ThreadRegisters> threadState(std::size_t thread) override;
  std::optional<mach::ExceptionState> exceptionState(std::size_t thread) override;
  std::optional<std::uint64_t> threadId(std::size_t thread) override;
  std::optional<std::string> threadName(std::size_t thread) override;
  std::optional<std::uint64_t> physicalFootprint() override { return std::nullopt; }

 private:
  pid_t pid_;
  std::vector<StoppedThread> threads_;
};

// The registers of a thread stopped under ptrace by this thread, in the layout the
// walker reads: on x86_64 fp = rbp, lr = 0, sp = rsp, pc = rip; on aarch64 x29, x30,
// sp, pc.
std::optional<mach::ThreadRegisters> readRegisters(pid_t tid);

}  // namespace talvenor::live
