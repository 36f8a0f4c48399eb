#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "talvenor/mach/mach.h"

namespace talvenor::mach {

// The registers of a thread that the kernel's thread state carries for callers here.
struct ThreadRegisters {
  std::uint64_t fp = 0;
  std::uint64_t lr = 0;
  std::uint64_t sp = 0;
  std::uint64_t pc = 0;
};

// The exception state of a thread.
struct ExceptionState {
  std::uint64_t far = 0;
  std::uint32_t esr = 0;
  std::uint32_t exception = 0;
};

// What stands behind a task port. Providers are thin: they answer "read these bytes"
// and "what is this thread's state"; the calls in mach.h lay the answers out in the
// kernel's structures. Every query may fail, which makes the matching call fail.
class TaskProvider {
 public:
  virtual ~TaskProvider() = default;

  // Copies exactly out.size() bytes from `address`, or returns false (nothing partial).
  virtual bool read(std::uint64_t address, std::span<std::byte> out) = 0;

  // The task's threads, in the kernel's order, as indexes 0 ..< threadCount().
  // Absent when the threads cannot be listed.
  virtual std::optional<std::size_t> threadCount() = 0;
  virtual std::optional<ThreadRegisters> threadState(std::size_t thread) = 0;
  virtual std::optional<ExceptionState> exceptionState(std::size_t thread) = 0;
  virtual std::optional<std::uint64_t> threadId(std::size_t thread) = 0;
  // The raw bytes of the thread's name (at most 63 are reported).
  virtual std::optional<std::string> threadName(std::size_t thread) = 0;

  // The task's physical memory footprint in bytes, for task_info(TASK_VM_INFO).
  virtual std::optional<std::uint64_t> physicalFootprint() = 0;
};

// Puts a provider behind a fresh task port in this process's port table.
mach_port_t registerTask(std::shared_ptr<TaskProvider> provider);
// Takes the task port out of the table; later calls on it fail with KERN_INVALID_NAME.
void unregisterTask(mach_port_t task);

// The number of thread-port rights that task_threads handed out and that were not yet
// released with mach_port_deallocate, over the whole process.
std::size_t liveThreadRights();

// A task port for the lifetime of this object.
class ScopedTaskPort {
 public:
  explicit ScopedTaskPort(std::shared_ptr<TaskProvider> provider)
      : port_(registerTask(std::move(provider))) {}
  ~ScopedTaskPort() { unregisterTask(port_); }
  ScopedTaskPort(const ScopedTaskPort&) = delete;
  ScopedTaskPort& operator=(const ScopedTaskPort&) = delete;
  mach_port_t port() const { return port_; }

 private:
  mach_port_t port_;
};

}  // namespace talvenor::mach
