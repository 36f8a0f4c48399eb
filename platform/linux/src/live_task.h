#pragma once

#include <sys/types.h>
#include <sys/user.h>
#if defined(__aarch64__)
#include <asm/ptrace.h>
#endif

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "talvenor/crashreport/crashed_process.h"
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
#if defined(__x86_64__)
using MachineRegisters = user_regs_struct;
#elif defined(__aarch64__)
using MachineRegisters = user_pt_regs;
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
  // holds neither; they come from the thread's live registers.
  bool segmentBasesKnown = true;
};

// One thread of a stopped process, read while it was stopped.
struct StoppedThread {
  pid_t tid = 0;
  std::optional<std::string> name;
  std::optional<SavedRegisters> registers;
  mach::ExceptionState exceptionState;
  // Every register the kernel saved, under the machine's own names (see
  // nativeRegistersOf); empty where only `registers` were read.
  std::map<std::string, std::uint64_t> nativeRegisters;
  // The x87, SSE and MXCSR state where it was read.
  std::optional<FloatingPointState> floatingPoint;
};

// A crashed process whose threads were read once and for all (stopped live, or saved in a
// core file), behind a task port: the threads in the order given (the crashing thread
// first); memory as the kind of process keeps it.
class StoppedTask : public mach::TaskProvider {
 public:
  explicit StoppedTask(std::vector<StoppedThread> threads) : threads_(std::move(threads)) {}

  const std::vector<StoppedThread>& threads() const { return threads_; }
  // The process's id, as its threads' ids count.
  virtual pid_t processId() const = 0;
  // The memory of the process; safe to call from any thread.
  virtual bool readMemory(std::uint64_t address, std::span<std::byte> out) const = 0;

  bool read(std::uint64_t address, std::span<std::byte> out) override {
    return readMemory(address, out);
  }
  std::optional<std::size_t> threadCount() override { return threads_.size(); }
  std::optional<mach::ThreadRegisters> threadState(std::size_t thread) override;
  std::optional<mach::ExceptionState> exceptionState(std::size_t thread) override;
  std::optional<std::uint64_t> threadId(std::size_t thread) override;
  std::optional<std::string> threadName(std::size_t thread) override;
  std::optional<std::uint64_t> physicalFootprint() override { return std::nullopt; }

 private:
  std::vector<StoppedThread> threads_;
};

// A process stopped under ptrace: memory is read live through process_vm_readv (the whole
// range or nothing); the threads are those read when the process was stopped (the
// supervisor puts the crashing thread first).
class LiveTask final : public StoppedTask {
 public:
  LiveTask(pid_t pid, std::vector<StoppedThread> threads)
      : StoppedTask(std::move(threads)), pid_(pid) {}

  pid_t pid() const { return pid_; }
  pid_t processId() const override { return pid_; }
  bool readMemory(std::uint64_t address, std::span<std::byte> out) const override;

 private:
  pid_t pid_;
};

// Copies exactly out.size() bytes of another process's memory from `address`, or
// returns false (nothing partial).
bool readProcessMemory(pid_t pid, std::uint64_t address, std::span<std::byte> out);

// The registers as the kernel lays them out for ptrace and in a core's NT_PRSTATUS notes.
#if defined(__x86_64__) || defined(__aarch64__)
SavedRegisters savedRegistersOf(const MachineRegisters& regs);
#endif

// The same under the machine's own names: on x86_64 rax, rbx, rcx, rdx, rsi, rdi, rbp, rsp,
// r8 to r15, rip, eflags, fs_base and gs_base; on aarch64 x0 to x30, sp, pc and pstate.
#if defined(__x86_64__)
std::map<std::string, std::uint64_t> nativeRegistersOf(const user_regs_struct& regs);
#elif defined(__aarch64__)
std::map<std::string, std::uint64_t> nativeRegistersOf(const user_pt_regs& regs);
#endif

// The whole register set of `saved` under the machine's own names, as nativeRegistersOf
// names them, without fs_base and gs_base where they were not read.
std::map<std::string, std::uint64_t> nativeRegistersOf(const SavedRegisters& saved);

// The registers of a thread stopped under ptrace by this thread.
std::optional<SavedRegisters> readRegisters(pid_t tid);

}  // namespace talvenor::live
