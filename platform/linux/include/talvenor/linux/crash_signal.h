#pragma once

#include <signal.h>

#include <cstdint>
#include <optional>

#include "talvenor/crashreport/crashed_process.h"

namespace talvenor::live {

// The signal that ends a crashing Linux process, as its siginfo tells it.
struct CrashSignal {
  int number = 0;  // Linux's signal number
  int code = 0;    // si_code: above 0 when the kernel raised it, 0 or below when it was sent
  // Where the faulting access was: only for SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGTRAP
  // raised by the kernel for an instruction. A sent signal has no fault address, whatever
  // si_addr holds (there it overlaps the sender's pid).
  std::optional<std::uint64_t> faultAddress;
  // Who sent it, for a signal sent by a process (kill, tgkill, sigqueue, raise).
  std::optional<std::int32_t> senderPid;
  std::optional<std::uint32_t> senderUid;

  // True when the kernel raised the signal (a fault, a breakpoint, a seccomp filter).
  bool raisedByKernel() const { return code > 0; }
};

// Reads a siginfo whose si_signo is the signal.
CrashSignal crashSignalOf(const siginfo_t& info);

// The number the platform's reports give a Linux signal, by meaning (SIGBUS is 10 there,
// SIGSYS 12, SIGUSR1 30...), or absent for a signal the platform does not have
// (SIGSTKFLT, SIGPWR, the real-time signals).
std::optional<int> platformSignalNumber(int linuxSignal);

// The crash reason a signal amounts to, in the platform's terms. A fault the kernel
// raised is a hardware exception with its address: SIGSEGV a bad access with codes
// [1, address], SIGBUS one with [2, address], SIGILL, SIGFPE and SIGTRAP the matching
// exceptions with [1, address]. Every other signal, and any signal sent by a process, is
// a crash whose first code carries the platform's signal number in bits 24 to 31 (0 where
// the platform has no such signal), and whose second code is 0.
CrashReason crashReasonFor(const CrashSignal& signal);

}  // namespace talvenor::live
