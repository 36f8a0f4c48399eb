#pragma once

#include <sys/types.h>
#include <sys/user.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "talvenor/mach/task_provider.h"

namespace talvenor::live {

// How many general registers a call-frame unwinder starts from, in DWARF numbering:
// on x86_64 rax, rdx, rcx, rbx, rsi, rdi, rbp, rsp, r8 to r15 and rip (0 to 16); on
// aarch64 x0 to x30 and sp (0 to 31).
#if defined(__x86_64__)
inline constexpr std::size_t kGeneralRegisterCount = 17;
#elif defined(__aarch64__)
inline constexpr std::size_t kGeneralRegisterCount = 32;
#else
inline constexpr std::size_t kGeneralRegisterCount = 0;
#endif

// The machine's user register set as ptrace gives it (PTRACE_GETREGS on x86_64, the
// NT_PRSTATUS register set on aarch64), and as a core file's NT_PRSTATUS notes hold it.
#if defined(__x86_64__) || defined(__aarch64__)
using MachineRegisters = user_regs_struct;
#else
struct MachineRegisters {};
#endif

// A thread's registers, read while it was stopped.
struct SavedRegisters {
  // What the frame-record walker reads: on x86_64 fp = rbp, lr = 0, sp = rsp, pc = rip;
  // on aarch64 x29, x30, sp, pc.
  mach::ThreadRegisters frame;
  // Every general register, by DWARF number, for unwinding by call-frame information.
  std::array<std::uint64_t, kGeneralRegisterCount> general{};
  // The whole register set, for the report.
  MachineRegisters machine{};
  // False when `machine`'s fs_base and gs_base (x86_64) were not read: a signal context
  // holds neither, and they come from the thread's live registers.
  bool segmentBasesKnown = true;
};

// The saved form of a whole register set: its frame and general registers taken from it.
SavedRegisters savedRegistersOf(const MachineRegisters& machine);

// The registers under the machine's own names: on x86_64 "rax" ... "r15", "rip", "rsp",
// "rbp", "eflags" and, where known, "fs_base" and "gs_base"; on aarch64 "x0" ... "x30",
// "sp", "pc" and "pstate".
std::map<std::string, std::uint64_t> namedRegisters(const SavedRegisters& saved);

// One thread of a stopped process, read while it was stopped.
struct StoppedThread {
  pid_t tid = 0;
  std::optional<std::string> name;
  std::optional<SavedRegisters> registers;
  mach::ExceptionState exceptionState;
};

// A process stopped under ptrace, behind a task port: memory is read live through
// process_vm_readv (the whole range or nothing); the threads are those read when the
// process was stopped, in the order given (the supervisor puts the crashing thread first).
class LiveTask final : public mach::TaskProvider {
 public:
  LiveTask(pid_t pid, std::vector<StoppedThread> threads)
      : pid_(pid), threads_(std::move(threads)) {}

  pid_t pid() const { return pid_; }
  const std::vector<StoppedThread>& threads() const { return threads_; }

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

// Copies exactly out.size() bytes of another process's memory from `address`, or
// returns false (nothing partial).
bool readProcessMemory(pid_t pid, std::uint64_t address, std::span<std::byte> out);

// The registers of a thread stopped under ptrace by this thread.
std::optional<SavedRegisters> readRegisters(pid_t tid);

}  // namespace talvenor::live
