/*
 * Turns the details the kernel delivers with a signal into a CrashSignal, and a CrashSignal into
 * the platform's exception and codes. The first step keeps a fault address or a sender's ids,
 * depending on who raised the signal. The second branches on whether that address is present: with
 * one the exception is specific and carries it, without one the signal is renumbered and packed
 * into a general crash code.
 */
#include "talvenor/linux/crash_signal.h"

#include <array>
#include <utility>

namespace talvenor::live {
namespace {

// Platform exception numbers.
constexpr std::int32_t kBadAccess = 1;
constexpr std::int32_t kBadInstruction = 2;
constexpr std::int32_t kArithmetic = 3;
constexpr std::int32_t kBreakpoint = 6;
constexpr std::int32_t kCrash = 10;

// Linux's signals and the platform's numbers for the same signals.
constexpr std::array<std::pair<int, int>, 29> kPlatformNumbers = {{
    {SIGHUP, 1},     {SIGINT, 2},   {SIGQUIT, 3},   {SIGILL, 4},   {SIGTRAP, 5},  {SIGABRT, 6},
    {SIGFPE, 8},     {SIGKILL, 9},  {SIGBUS, 10},   {SIGSEGV, 11}, {SIGSYS, 12},  {SIGPIPE, 13},
    {SIGALRM, 14},   {SIGTERM, 15}, {SIGURG, 16},   {SIGSTOP, 17}, {SIGTSTP, 18}, {SIGCONT, 19},
    {SIGCHLD, 20},   {SIGTTIN, 21}, {SIGTTOU, 22},  {SIGIO, 23},   {SIGXCPU, 24}, {SIGXFSZ, 25},
    {SIGVTALRM, 26}, {SIGPROF, 27}, {SIGWINCH, 28}, {SIGUSR1, 30}, {SIGUSR2, 31},
}};

// These are the five signals crashReasonFor has cases for. One added here without a case there
// would lose its address and be reported as kCrash.
bool isFaultSignal(int signal) {
  return signal == SIGSEGV || signal == SIGBUS || signal == SIGILL || signal == SIGFPE ||
         signal == SIGTRAP;
}

// The codes under which the kernel fills in the sender's pid and uid.
bool namesSender(int code) {
  return code == SI_USER || code == SI_TKILL || code == SI_QUEUE || code == SI_MESGQ;
}

}  // namespace

CrashSignal crashSignalOf(const siginfo_t& info) {
  CrashSignal signal;
  signal.number = info.si_signo;
  signal.code = info.si_code;
  // siginfo_t overlays si_addr and si_pid in one union, so the origin must be settled before
  // either is read.
  if (signal.raisedByKernel()) {
    if (isFaultSignal(signal.number)) {
      signal.faultAddress =
          static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(info.si_addr));
    }
  } else if (namesSender(signal.code)) {
    signal.senderPid = static_cast<std::int32_t>(info.si_pid);
    signal.senderUid = static_cast<std::uint32_t>(info.si_uid);
  }
  return signal;
}

std::optional<int> platformSignalNumber(int linuxSignal) {
  for (const auto& [linuxNumber, platformNumber] : kPlatformNumbers) {
    if (linuxNumber == linuxSignal) {
      return platformNumber;
    }
  }
  return std::nullopt;
}

CrashReason crashReasonFor(const CrashSignal& signal) {
  // This tests presence, not value: address 0 from a null dereference still yields kBadAccess.
  if (signal.faultAddress) {
    const std::uint64_t address = *signal.faultAddress;
    switch (signal.number) {
      case SIGSEGV:
        return {kBadAccess, {1, address}};
      case SIGBUS:
        return {kBadAccess, {2, address}};
      case SIGILL:
        return {kBadInstruction, {1, address}};
      case SIGFPE:
        return {kArithmetic, {1, address}};
      case SIGTRAP:
        return {kBreakpoint, {1, address}};
      default:
        break;
    }
  }
  const auto number = static_cast<std::uint64_t>(platformSignalNumber(signal.number).value_or(0));
  // The signal takes bits 24 to 31: SIGABRT is 6 and gives 0x06000000. A signal without a platform
  // number gives 0.
  return {kCrash, {(number & 0xFF) << 24, 0}};
}

}  // namespace talvenor::live
