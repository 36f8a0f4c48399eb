// How a Linux signal becomes the crash reason of a report: the kernel's faults keep their
// address, signals sent by a process do not, and every signal is numbered as the
// platform numbers it.

#include "talvenor/linux/crash_signal.h"

#include <gtest/gtest.h>
#include <string.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "talvenor/inspection/exception_names.h"
#include "talvenor/report.h"

namespace talvenor::live {
namespace {

// The address is only stored and never dereferenced, so an arbitrary number such as 0x10 can stand
// for the place of the fault.
siginfo_t faultInfo(int signal, int code, std::uintptr_t address) {
  siginfo_t info{};
  info.si_signo = signal;
  info.si_code = code;
  info.si_addr = reinterpret_cast<void*>(address);
  return info;
}

// On 64-bit little-endian Linux the pid and uid overlay the eight bytes of si_addr: sender 4321
// and user 1000 would read back there as 0x3E8000010E1. The reader must therefore decide by
// si_code whether an address is present before it takes one.
siginfo_t sentInfo(int signal, int code, pid_t sender, uid_t user) {
  siginfo_t info{};
  info.si_signo = signal;
  info.si_code = code;
  info.si_pid = sender;  // shares its place with si_addr
  info.si_uid = user;
  return info;
}

TEST(CrashSignalTest, KernelFaultsKeepTheirAddressAndSentSignalsNameTheirSender) {
  // For exception 10 the first code is the platform's signal number shifted left by 24, and the
  // second is 0: SIGSEGV gives 11 << 24, or 0x0B000000. For the other exceptions the second code
  // is the fault address. Their first code is not a copy of si_code, since SEGV_MAPERR and
  // SEGV_ACCERR both give 1. A signal without a counterpart gets number 0 and no name, yet keeps
  // its sender.
  const struct {
    const char* label;
    siginfo_t info;
    std::int32_t exception;
    std::vector<std::uint64_t> codes;
    std::optional<std::string> signalName;
    std::optional<std::int32_t> sender;
  } cases[] = {
      {"NULL dereference", faultInfo(SIGSEGV, SEGV_MAPERR, 0x10), 1, {1, 0x10}, "SIGSEGV", {}},
      {"write to read-only memory",
       faultInfo(SIGSEGV, SEGV_ACCERR, 0x4000),
       1,
       {1, 0x4000},
       "SIGSEGV",
       {}},
      {"general protection fault", faultInfo(SIGSEGV, SI_KERNEL, 0), 1, {1, 0}, "SIGSEGV", {}},
      {"misaligned access", faultInfo(SIGBUS, BUS_ADRALN, 0x1001), 1, {2, 0x1001}, "SIGBUS", {}},
      {"illegal instruction",
       faultInfo(SIGILL, ILL_ILLOPN, 0x401000),
       2,
       {1, 0x401000},
       "SIGILL",
       {}},
      {"division by zero", faultInfo(SIGFPE, FPE_INTDIV, 0x401004), 3, {1, 0x401004}, "SIGFPE", {}},
      {"breakpoint", faultInfo(SIGTRAP, SI_KERNEL, 0), 6, {1, 0}, "SIGTRAP", {}},
      {"kill -SEGV", sentInfo(SIGSEGV, SI_USER, 4321, 1000), 10, {11u << 24, 0}, "SIGSEGV", 4321},
      {"raise(SIGSEGV)", sentInfo(SIGSEGV, SI_TKILL, 77, 0), 10, {11u << 24, 0}, "SIGSEGV", 77},
      {"sigqueue SIGBUS", sentInfo(SIGBUS, SI_QUEUE, 5, 0), 10, {10u << 24, 0}, "SIGBUS", 5},
      {"raise(SIGILL)", sentInfo(SIGILL, SI_TKILL, 6, 0), 10, {4u << 24, 0}, "SIGILL", 6},
      {"raise(SIGFPE)", sentInfo(SIGFPE, SI_TKILL, 6, 0), 10, {8u << 24, 0}, "SIGFPE", 6},
      {"raise(SIGTRAP)", sentInfo(SIGTRAP, SI_TKILL, 6, 0), 10, {5u << 24, 0}, "SIGTRAP", 6},
      {"abort()", sentInfo(SIGABRT, SI_TKILL, 6, 0), 10, {6u << 24, 0}, "SIGABRT", 6},
      {"raise(SIGSYS)", sentInfo(SIGSYS, SI_TKILL, 6, 0), 10, {12u << 24, 0}, "SIGSYS", 6},
      {"a seccomp filter's SIGSYS",
       faultInfo(SIGSYS, 1 /* SYS_SECCOMP */, 0x401008),
       10,
       {12u << 24, 0},
       "SIGSYS",
       {}},
      {"a signal the platform lacks",
       sentInfo(SIGSTKFLT, SI_USER, 1, 0),
       10,
       {0, 0},
       std::nullopt,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const CrashSignal signal = crashSignalOf(c.info);
    const CrashReason reason = crashReasonFor(signal);
    EXPECT_EQ(reason.exception, c.exception);
    EXPECT_EQ(reason.codes, c.codes);
    // The name is recovered from the exception and codes alone, so this also checks that the
    // packed number can be read back.
    EXPECT_EQ(ExceptionNames::reason(reason.exception, reason.codes).signalName, c.signalName);
    EXPECT_EQ(signal.senderPid, c.sender);
    // An address of 0 still counts as present, as in the general protection fault, whereas the
    // seccomp SIGSYS reports none although its si_addr was filled in.
    EXPECT_EQ(signal.faultAddress.has_value(), c.exception != 10);
  }
}

TEST(CrashSignalTest, EveryLinuxSignalWithACounterpartKeepsItsMeaning) {
  std::set<int> platformNumbers;
  for (int signal = 1; signal < NSIG; ++signal) {
    SCOPED_TRACE(signal);
    const std::optional<int> platform = platformSignalNumber(signal);
    if (!platform) {
      continue;
    }
    // insert reports false for a number already in the set, which would mean that two Linux
    // signals had become indistinguishable in a report.
    EXPECT_TRUE(platformNumbers.insert(*platform).second) << "two signals share " << *platform;
    const std::optional<std::string> name = TalvenorReport::signalName(*platform);
    ASSERT_TRUE(name.has_value());
    const char* abbreviation = sigabbrev_np(signal);
    // sigabbrev_np returns null for real-time signals, so a mapping that let one through stops
    // here, before the null reaches a string.
    ASSERT_NE(abbreviation, nullptr);
    // Only some signals have a name of their own in reports; the others are numbered.
    if (*name != "SIG" + std::to_string(*platform)) {
      EXPECT_EQ(*name, std::string("SIG") + abbreviation);
    }
  }
  // Linux numbers differ: on x86 and ARM, SIGBUS is 7 and SIGUSR1 is 10. An untranslated SIGUSR1
  // would thus be reported as the platform's SIGBUS, which is 10.
  EXPECT_EQ(platformSignalNumber(SIGSYS), 12);
  EXPECT_EQ(platformSignalNumber(SIGBUS), 10);
  EXPECT_EQ(platformSignalNumber(SIGUSR1), 30);
  EXPECT_EQ(platformSignalNumber(SIGPWR), std::nullopt);
  EXPECT_EQ(platformSignalNumber(SIGRTMIN), std::nullopt);
  EXPECT_EQ(platformSignalNumber(0), std::nullopt);
}

}  // namespace
}  // namespace talvenor::live
