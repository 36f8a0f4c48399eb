/*
 * Copies memory and registers out of a process stopped under ptrace and answers a task port's
 * questions about its threads. Memory is fetched from the live process on every call, while thread
 * answers come from the list given at construction, so their index is checked each time. A machine
 * register set goes through savedRegistersOf, which derives the frame walker's view and the
 * DWARF-ordered one from it, and nativeRegistersOf names the same set for a report.
 */
#include "live_task.h"

#include <elf.h>
#include <sys/ptrace.h>
#include <sys/uio.h>
#include <sys/user.h>

#include <limits>

namespace talvenor::live {

bool readProcessMemory(pid_t pid, std::uint64_t address, std::span<std::byte> out) {
  // The last byte, at address + size - 1, must not wrap: 16 bytes at 0xfffffffffffffff0 pass, one
  // address higher is refused. Testing for empty first keeps size - 1 from wrapping itself.
  if (out.empty() || address > std::numeric_limits<std::uint64_t>::max() - (out.size() - 1)) {
    return false;
  }
  iovec local{out.data(), out.size()};
  iovec remote{reinterpret_cast<void*>(static_cast<std::uintptr_t>(address)), out.size()};
  const ssize_t copied = process_vm_readv(pid, &local, 1, &remote, 1, 0);
  // The kernel may copy only part of a range that runs into an unreadable page, so a short count
  // is a failure too. `out` may have been partly written by then.
  return copied >= 0 && static_cast<std::size_t>(copied) == out.size();
}

bool LiveTask::readMemory(std::uint64_t address, std::span<std::byte> out) const {
  return readProcessMemory(pid_, address, out);
}

std::optional<mach::ThreadRegisters> StoppedTask::threadState(std::size_t thread) {
  // Absent for an index past the end and for a thread listed without registers, which threadCount
  // still counts.
  if (thread >= threads().size() || !threads()[thread].registers) {
    return std::nullopt;
  }
  return threads()[thread].registers->frame;
}

std::optional<mach::ExceptionState> StoppedTask::exceptionState(std::size_t thread) {
  if (thread >= threads().size()) {
    return std::nullopt;
  }
  return threads()[thread].exceptionState;
}

std::optional<std::uint64_t> StoppedTask::threadId(std::size_t thread) {
  if (thread >= threads().size()) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(threads()[thread].tid);
}

std::optional<std::string> StoppedTask::threadName(std::size_t thread) {
  return thread < threads().size() ? threads()[thread].name : std::nullopt;
}

#if defined(__x86_64__)
SavedRegisters savedRegistersOf(const MachineRegisters& regs) {
  SavedRegisters saved;
  saved.machine = regs;
  // lr is 0 because x86_64 has no link register: a call leaves its return address on the stack.
  saved.frame = mach::ThreadRegisters{regs.rbp, 0, regs.rsp, regs.rip};
  // The position is the DWARF number, so the order matters: rdx is 1 and rcx 2, rsp is 7 and rip
  // 16.
  saved.general = {regs.rax, regs.rdx, regs.rcx, regs.rbx, regs.rsi, regs.rdi,
                   regs.rbp, regs.rsp, regs.r8,  regs.r9,  regs.r10, regs.r11,
                   regs.r12, regs.r13, regs.r14, regs.r15, regs.rip};
  return saved;
}
#elif defined(__aarch64__)
SavedRegisters savedRegistersOf(const MachineRegisters& regs) {
  SavedRegisters saved;
  saved.machine = regs;
  saved.frame = mach::ThreadRegisters{regs.regs[29], regs.regs[30], regs.sp, regs.pc};
  for (std::size_t i = 0; i < 31; ++i) {
    saved.general[i] = regs.regs[i];
  }
  // x0 to x30 fill 0 to 30, which leaves 31 for sp; pc is kept only in `frame` and `machine`.
  saved.general[31] = regs.sp;
  return saved;
}
#endif

#if defined(__x86_64__)
std::map<std::string, std::uint64_t> nativeRegistersOf(const user_regs_struct& regs) {
  return {{"rax", regs.rax},         {"rbx", regs.rbx},        {"rcx", regs.rcx},
          {"rdx", regs.rdx},         {"rsi", regs.rsi},        {"rdi", regs.rdi},
          {"rbp", regs.rbp},         {"rsp", regs.rsp},        {"r8", regs.r8},
          {"r9", regs.r9},           {"r10", regs.r10},        {"r11", regs.r11},
          {"r12", regs.r12},         {"r13", regs.r13},        {"r14", regs.r14},
          {"r15", regs.r15},         {"rip", regs.rip},        {"eflags", regs.eflags},
          {"fs_base", regs.fs_base}, {"gs_base", regs.gs_base}};
}
#elif defined(__aarch64__)
std::map<std::string, std::uint64_t> nativeRegistersOf(const user_pt_regs& regs) {
  std::map<std::string, std::uint64_t> named;
  for (std::size_t i = 0; i < 31; ++i) {
    named["x" + std::to_string(i)] = regs.regs[i];
  }
  named["sp"] = regs.sp;
  named["pc"] = regs.pc;
  named["pstate"] = regs.pstate;
  return named;
}
#endif

std::map<std::string, std::uint64_t> nativeRegistersOf(const SavedRegisters& saved) {
#if defined(__x86_64__) || defined(__aarch64__)
  std::map<std::string, std::uint64_t> named = nativeRegistersOf(saved.machine);
  // Left out rather than shown as values nobody read. On aarch64 neither name is in the map, and
  // erasing does nothing.
  if (!saved.segmentBasesKnown) {
    named.erase("fs_base");
    named.erase("gs_base");
  }
  return named;
#else
  (void)saved;
  return {};
#endif
}

std::optional<SavedRegisters> readRegisters(pid_t tid) {
#if defined(__x86_64__)
  user_regs_struct regs{};
  if (ptrace(PTRACE_GETREGS, tid, nullptr, &regs) != 0) {
    return std::nullopt;
  }
  return savedRegistersOf(regs);
#elif defined(__aarch64__)
  MachineRegisters regs{};
  // The register set is chosen by its note type, passed as the address argument; the iovec tells
  // the kernel how much room it has.
  iovec vector{&regs, sizeof regs};
  if (ptrace(PTRACE_GETREGSET, tid, reinterpret_cast<void*>(NT_PRSTATUS), &vector) != 0) {
    return std::nullopt;
  }
  return savedRegistersOf(regs);
#else
  (void)tid;
  return std::nullopt;
#endif
}

}  // namespace talvenor::live
