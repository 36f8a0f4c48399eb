#include "live_task.h"

#include <elf.h>
#include <sys/ptrace.h>
#include <sys/uio.h>
#include <sys/user.h>

#include <limits>
#include <string>

namespace talvenor::live {

bool readProcessMemory(pid_t pid, std::uint64_t address, std::span<std::byte> out) {
  if (out.empty() || address > std::numeric_limits<std::uint64_t>::max() - (out.size() - 1)) {
    return false;
  }
  iovec local{out.data(), out.size()};
  iovec remote{reinterpret_cast<void*>(static_cast<std::uintptr_t>(address)), out.size()};
  const ssize_t copied = process_vm_readv(pid, &local, 1, &remote, 1, 0);
  return copied >= 0 && static_cast<std::size_t>(copied) == out.size();
}

bool LiveTask::read(std::uint64_t address, std::span<std::byte> out) {
  return readProcessMemory(pid_, address, out);
}

std::optional<mach::ThreadRegisters> LiveTask::threadState(std::size_t thread) {
  if (thread >= threads_.size() || !threads_[thread].registers) {
    return std::nullopt;
  }
  return threads_[thread].registers->frame;
}

std::optional<mach::ExceptionState> LiveTask::exceptionState(std::size_t thread) {
  if (thread >= threads_.size()) {
    return std::nullopt;
  }
  return threads_[thread].exceptionState;
}

std::optional<std::uint64_t> LiveTask::threadId(std::size_t thread) {
  if (thread >= threads_.size()) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(threads_[thread].tid);
}

std::optional<std::string> LiveTask::threadName(std::size_t thread) {
  return thread < threads_.size() ? threads_[thread].name : std::nullopt;
}

SavedRegisters savedRegistersOf(const MachineRegisters& machine) {
  SavedRegisters saved;
  saved.machine = machine;
#if defined(__x86_64__)
  const user_regs_struct& r = machine;
  saved.frame = mach::ThreadRegisters{r.rbp, 0, r.rsp, r.rip};
  saved.general = {r.rax, r.rdx, r.rcx, r.rbx, r.rsi, r.rdi, r.rbp, r.rsp, r.r8,
                   r.r9,  r.r10, r.r11, r.r12, r.r13, r.r14, r.r15, r.rip};
#elif defined(__aarch64__)
  saved.frame = mach::ThreadRegisters{machine.regs[29], machine.regs[30], machine.sp, machine.pc};
  for (std::size_t i = 0; i < 31; ++i) {
    saved.general[i] = machine.regs[i];
  }
  saved.general[31] = machine.sp;
#endif
  return saved;
}

std::map<std::string, std::uint64_t> namedRegisters(const SavedRegisters& saved) {
  std::map<std::string, std::uint64_t> named;
#if defined(__x86_64__)
  const user_regs_struct& r = saved.machine;
  named = {{"rax", r.rax}, {"rbx", r.rbx}, {"rcx", r.rcx},      {"rdx", r.rdx}, {"rsi", r.rsi},
           {"rdi", r.rdi}, {"rbp", r.rbp}, {"rsp", r.rsp},      {"r8", r.r8},   {"r9", r.r9},
           {"r10", r.r10}, {"r11", r.r11}, {"r12", r.r12},      {"r13", r.r13}, {"r14", r.r14},
           {"r15", r.r15}, {"rip", r.rip}, {"eflags", r.eflags}};
  if (saved.segmentBasesKnown) {
    named.emplace("fs_base", r.fs_base);
    named.emplace("gs_base", r.gs_base);
  }
#elif defined(__aarch64__)
  for (std::size_t i = 0; i < 31; ++i) {
    named.emplace("x" + std::to_string(i), saved.machine.regs[i]);
  }
  named.emplace("sp", saved.machine.sp);
  named.emplace("pc", saved.machine.pc);
  named.emplace("pstate", saved.machine.pstate);
#else
  (void)saved;
#endif
  return named;
}

std::optional<SavedRegisters> readRegisters(pid_t tid) {
#if defined(__x86_64__)
  user_regs_struct regs{};
  if (ptrace(PTRACE_GETREGS, tid, nullptr, &regs) != 0) {
    return std::nullopt;
  }
  return savedRegistersOf(regs);
#elif defined(__aarch64__)
  user_regs_struct regs{};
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
