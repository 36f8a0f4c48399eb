/*
 * Turns the signal number and code of a Linux crash into symbolic names by table lookup. A
 * signal's name is the entry at its number; real-time and unknown numbers are spelled out from the
 * number, so there is always a text. A code is looked up first in the table ownCodes picks for the
 * signal, then in genericCode, and may end with no name. The tables are constant, so calls share
 * no changing state.
 */
#include <array>
#include <span>
#include <string_view>

#include "talvenor/report.h"

namespace talvenor {
namespace {

// The numbers are Linux's on x86_64 and aarch64 (SIGBUS is 7, SIGSYS 31), whatever machine
// reads the report, so <csignal> is deliberately not used here.
constexpr std::array<std::string_view, 32> kSignals = {
    "",          "SIGHUP",  "SIGINT",    "SIGQUIT", "SIGILL",   "SIGTRAP", "SIGABRT", "SIGBUS",
    "SIGFPE",    "SIGKILL", "SIGUSR1",   "SIGSEGV", "SIGUSR2",  "SIGPIPE", "SIGALRM", "SIGTERM",
    "SIGSTKFLT", "SIGCHLD", "SIGCONT",   "SIGSTOP", "SIGTSTP",  "SIGTTIN", "SIGTTOU", "SIGURG",
    "SIGXCPU",   "SIGXFSZ", "SIGVTALRM", "SIGPROF", "SIGWINCH", "SIGIO",   "SIGPWR",  "SIGSYS",
};
// Both ends are inclusive, and 32 directly follows the last index of kSignals, so the numbers from
// 1 to 64 have no gap.
constexpr std::int32_t kRealTimeFirst = 32;
constexpr std::int32_t kRealTimeLast = 64;

// These pick the table in ownCodes, so each must equal the index of its name in kSignals.
constexpr std::int32_t kSigIll = 4;
constexpr std::int32_t kSigTrap = 5;
constexpr std::int32_t kSigBus = 7;
constexpr std::int32_t kSigFpe = 8;
constexpr std::int32_t kSigSegv = 11;
constexpr std::int32_t kSigSys = 31;

// Each signal's own codes, from 1 up; an empty name is a code the kernel does not use
// there (those of other machines).
constexpr std::array<std::string_view, 9> kIllCodes = {"ILL_ILLOPC", "ILL_ILLOPN", "ILL_ILLADR",
                                                       "ILL_ILLTRP", "ILL_PRVOPC", "ILL_PRVREG",
                                                       "ILL_COPROC", "ILL_BADSTK", "ILL_BADIADDR"};
// Position is the code minus one: the five empty slots cover codes 9 to 13 and keep FPE_FLTUNK at
// index 13, code 14.
constexpr std::array<std::string_view, 15> kFpeCodes = {
    "FPE_INTDIV", "FPE_INTOVF", "FPE_FLTDIV", "FPE_FLTOVF", "FPE_FLTUND",
    "FPE_FLTRES", "FPE_FLTINV", "FPE_FLTSUB", "",           "",
    "",           "",           "",           "FPE_FLTUNK", "FPE_CONDTRAP"};
constexpr std::array<std::string_view, 10> kSegvCodes = {
    "SEGV_MAPERR",  "SEGV_ACCERR",  "SEGV_BNDERR",  "SEGV_PKUERR",  "SEGV_ACCADI",
    "SEGV_ADIDERR", "SEGV_ADIPERR", "SEGV_MTEAERR", "SEGV_MTESERR", "SEGV_CPERR"};
constexpr std::array<std::string_view, 5> kBusCodes = {"BUS_ADRALN", "BUS_ADRERR", "BUS_OBJERR",
                                                       "BUS_MCEERR_AR", "BUS_MCEERR_AO"};
constexpr std::array<std::string_view, 6> kTrapCodes = {"TRAP_BRKPT",  "TRAP_TRACE", "TRAP_BRANCH",
                                                        "TRAP_HWBKPT", "TRAP_UNK",   "TRAP_PERF"};
constexpr std::array<std::string_view, 2> kSysCodes = {"SYS_SECCOMP", "SYS_USER_DISPATCH"};

// The span points into tables with static storage, so it stays valid after the call. An empty span
// means no codes of its own, and the caller's range test then fails for every code.
std::span<const std::string_view> ownCodes(std::int32_t signal) {
  switch (signal) {
    case kSigIll:
      return kIllCodes;
    case kSigFpe:
      return kFpeCodes;
    case kSigSegv:
      return kSegvCodes;
    case kSigBus:
      return kBusCodes;
    case kSigTrap:
      return kTrapCodes;
    case kSigSys:
      return kSysCodes;
    default:
      return {};
  }
}

// The codes any signal can carry: who sent it, or the kernel with no reason of the
// signal's own.
std::optional<std::string_view> genericCode(std::int32_t code) {
  switch (code) {
    case 0:
      return "SI_USER";
    // At 128 this lies past the longest own table, 15 entries, so no signal's own code can hide
    // it.
    case 0x80:
      return "SI_KERNEL";
    case -1:
      return "SI_QUEUE";
    case -2:
      return "SI_TIMER";
    case -3:
      return "SI_MESGQ";
    case -4:
      return "SI_ASYNCIO";
    case -5:
      return "SI_SIGIO";
    case -6:
      return "SI_TKILL";
    case -7:
      return "SI_DETHREAD";
    case -60:
      return "SI_ASYNCNL";
    default:
      return std::nullopt;
  }
}

}  // namespace

std::string TalvenorReport::linuxSignalName(std::int32_t signal) {
  // Zero is kept out because its slot holds an empty name; it becomes "SIG0" below.
  if (signal > 0 && static_cast<std::size_t>(signal) < kSignals.size()) {
    return std::string(kSignals[static_cast<std::size_t>(signal)]);
  }
  if (signal == kRealTimeFirst) {
    return "SIGRTMIN";
  }
  if (signal == kRealTimeLast) {
    return "SIGRTMAX";
  }
  // Both ends have already returned, so the offset runs from 1 to 31: signal 40 gives
  // "SIGRTMIN+8".
  if (signal > kRealTimeFirst && signal < kRealTimeLast) {
    return "SIGRTMIN+" + std::to_string(signal - kRealTimeFirst);
  }
  return "SIG" + std::to_string(signal);
}

std::optional<std::string> TalvenorReport::linuxSignalCodeName(std::int32_t signal,
                                                               std::int32_t code) {
  const std::span<const std::string_view> own = ownCodes(signal);
  if (code > 0 && static_cast<std::size_t>(code) <= own.size()) {
    // Codes start at 1 and the table at 0: SIGSEGV with code 2 reads index 1, SEGV_ACCERR.
    const std::string_view name = own[static_cast<std::size_t>(code) - 1];
    if (name.empty()) {
      return std::nullopt;
    }
    return std::string(name);
  }
  if (const auto generic = genericCode(code)) {
    return std::string(*generic);
  }
  return std::nullopt;
}

}  // namespace talvenor
