#include "signal_context.h"

#include <sys/ucontext.h>

#include <array>
#include <cstddef>
#include <cstring>
#include <span>

namespace talvenor::live {
namespace {

#if defined(__x86_64__)
// The kernel lays out a signal frame as the ucontext, the siginfo, then (aligned to 64
// bytes) the saved floating-point area: a pointer that goes anywhere else is not the
// kernel's, and what it points at is not read as the thread's state.
constexpr std::uint64_t kFloatingPointReach = 64 * 1024;
constexpr std::uint64_t kFloatingPointAlignment = 16;
static_assert(sizeof(_libc_fpstate) == sizeof(FloatingPointState));
#endif

// T must be trivially copyable, since it is filled bytewise; `object` stays untouched when the
// read fails.
template <typename T>
bool readObject(pid_t pid, std::uint64_t address, T& object) {
  std::array<std::byte, sizeof(T)> bytes{};
  if (!readProcessMemory(pid, address, bytes)) {
    return false;
  }
  std::memcpy(&object, bytes.data(), sizeof(T));
  return true;
}

// The machine context of the ucontext at `address`.
bool readMachineContext(pid_t pid, std::uint64_t address, mcontext_t& context) {
  constexpr std::uint64_t kOffset = offsetof(ucontext_t, uc_mcontext);
  return address <= UINT64_MAX - kOffset && readObject(pid, address + kOffset, context);
}

}  // namespace

std::optional<siginfo_t> readSignalInfo(pid_t pid, std::uint64_t address, int signal) {
  siginfo_t info{};
  // The signal number doubles as a check that the address really held this signal's record.
  if (!readObject(pid, address, info) || info.si_signo != signal) {
    return std::nullopt;
  }
  return info;
}

std::optional<SavedRegisters> readSignalContextRegisters(
    pid_t pid, std::uint64_t address, const std::optional<SavedRegisters>& live) {
  mcontext_t context{};
  if (!readMachineContext(pid, address, context)) {
    return std::nullopt;
  }
  // The rest of the register set (fs_base and gs_base, which a signal context does not
  // hold) is the thread's own still: the handler runs on the same thread.
  MachineRegisters machine = live ? live->machine : MachineRegisters{};
#if defined(__x86_64__)
  const auto reg = [&context](int index) {
    return static_cast<std::uint64_t>(context.gregs[index]);
  };
  machine.r8 = reg(REG_R8);
  machine.r9 = reg(REG_R9);
  machine.r10 = reg(REG_R10);
  machine.r11 = reg(REG_R11);
  machine.r12 = reg(REG_R12);
  machine.r13 = reg(REG_R13);
  machine.r14 = reg(REG_R14);
  machine.r15 = reg(REG_R15);
  machine.rdi = reg(REG_RDI);
  machine.rsi = reg(REG_RSI);
  machine.rbp = reg(REG_RBP);
  machine.rbx = reg(REG_RBX);
  machine.rdx = reg(REG_RDX);
  machine.rax = reg(REG_RAX);
  machine.rcx = reg(REG_RCX);
  machine.rsp = reg(REG_RSP);
  machine.rip = reg(REG_RIP);
  machine.eflags = reg(REG_EFL);
  SavedRegisters saved = savedRegistersOf(machine);
  saved.segmentBasesKnown = live.has_value() && live->segmentBasesKnown;
  return saved;
#elif defined(__aarch64__)
  for (std::size_t i = 0; i < 31; ++i) {
    machine.regs[i] = context.regs[i];
  }
  machine.sp = context.sp;
  machine.pc = context.pc;
  machine.pstate = context.pstate;
  return savedRegistersOf(machine);
#else
  (void)pid;
  (void)live;
  (void)machine;
  return std::nullopt;
#endif
}

std::optional<FloatingPointState> readSignalContextFloatingPoint(pid_t pid, std::uint64_t address) {
#if defined(__x86_64__)
  mcontext_t context{};
  if (!readMachineContext(pid, address, context)) {
    return std::nullopt;
  }
  const auto area = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(context.fpregs));
  if (area <= address || area - address > kFloatingPointReach ||
      area % kFloatingPointAlignment != 0) {
    return std::nullopt;
  }
  FloatingPointState state{};
  if (!readProcessMemory(pid, area, state)) {
    return std::nullopt;
  }
  return state;
#else
  (void)pid;
  (void)address;
  return std::nullopt;
#endif
}

}  // namespace talvenor::live
