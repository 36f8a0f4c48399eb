#include "signal_context.h"

#include <sys/ucontext.h>

#include <array>
#include <cstddef>
#include <cstring>
#include <span>

namespace talvenor::live {
namespace {

template <typename T>
bool readObject(pid_t pid, std::uint64_t address, T& object) {
  std::array<std::byte, sizeof(T)> bytes{};
  if (!readProcessMemory(pid, address, bytes)) {
    return false;
  }
  std::memcpy(&object, bytes.data(), sizeof(T));
  return true;
}

}  // namespace

std::optional<siginfo_t> readSignalInfo(pid_t pid, std::uint64_t address, int signal) {
  siginfo_t info{};
  if (!readObject(pid, address, info) || info.si_signo != signal) {
    return std::nullopt;
  }
  return info;
}

std::optional<SavedRegisters> readSignalContextRegisters(
    pid_t pid, std::uint64_t address, const std::optional<SavedRegisters>& live) {
  constexpr std::uint64_t kOffset = offsetof(ucontext_t, uc_mcontext);
  if (address > UINT64_MAX - kOffset) {
    return std::nullopt;
  }
  mcontext_t context{};
  if (!readObject(pid, address + kOffset, context)) {
    return std::nullopt;
  }
  SavedRegisters saved = live.value_or(SavedRegisters{});
#if defined(__x86_64__)
  const auto reg = [&context](int index) {
    return static_cast<std::uint64_t>(context.gregs[index]);
  };
  saved.frame = mach::ThreadRegisters{reg(REG_RBP), 0, reg(REG_RSP), reg(REG_RIP)};
  saved.general = {reg(REG_RAX), reg(REG_RDX), reg(REG_RCX), reg(REG_RBX), reg(REG_RSI),
                   reg(REG_RDI), reg(REG_RBP), reg(REG_RSP), reg(REG_R8),  reg(REG_R9),
                   reg(REG_R10), reg(REG_R11), reg(REG_R12), reg(REG_R13), reg(REG_R14),
                   reg(REG_R15), reg(REG_RIP)};
  return saved;
#elif defined(__aarch64__)
  saved.frame = mach::ThreadRegisters{context.regs[29], context.regs[30], context.sp, context.pc};
  for (std::size_t i = 0; i < 31; ++i) {
    saved.general[i] = context.regs[i];
  }
  saved.general[31] = context.sp;
  return saved;
#else
  (void)pid;
  (void)live;
  return std::nullopt;
#endif
}

}  // namespace talvenor::live
