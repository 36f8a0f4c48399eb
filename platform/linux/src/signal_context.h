#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>

#include "live_task.h"

// What a signal handler in a crashed process was given, read from outside: the siginfo
// and the ucontext the kernel wrote on its signal stack. Both are foreign memory at
// addresses the process itself named; anything unreadable is absent.
namespace talvenor::live {

// The siginfo at `address` in process `pid`, when it is readable and is one of `signal`.
std::optional<siginfo_t> readSignalInfo(pid_t pid, std::uint64_t address, int signal);

// The registers the ucontext at `address` in process `pid` saved when the signal
// interrupted the thread: where the thread was when it crashed, while its live registers
// point into the signal handler. What the ucontext does not hold is taken from `live`,
// the thread's registers as read now.
std::optional<SavedRegisters> readSignalContextRegisters(pid_t pid, std::uint64_t address,
                                                         const std::optional<SavedRegisters>& live);

// The x87, SSE and MXCSR state the kernel saved in the signal frame of the ucontext at
// `address` in process `pid` (the FXSAVE area its uc_mcontext.fpregs points at): the
// thread's state when the signal interrupted it, while its live state is the handler's.
// Absent when the pointer does not lie where the kernel puts that area, or the bytes
// cannot be read; on machines other than x86_64 too.
std::optional<FloatingPointState> readSignalContextFloatingPoint(pid_t pid, std::uint64_t address);

}  // namespace talvenor::live
