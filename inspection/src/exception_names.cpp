#include "talvenor/inspection/exception_names.h"

#include <array>
#include <string_view>
#include <utility>

namespace talvenor::ExceptionNames {
namespace {

// Indexed by exception number minus one.
constexpr std::array<std::string_view, 13> kExceptionNames = {
    "EXC_BAD_ACCESS", "EXC_BAD_INSTRUCTION", "EXC_ARITHMETIC",    "EXC_EMULATION", "EXC_SOFTWARE",
    "EXC_BREAKPOINT", "EXC_SYSCALL",         "EXC_MACH_SYSCALL",  "EXC_RPC_ALERT", "EXC_CRASH",
    "EXC_RESOURCE",   "EXC_GUARD",           "EXC_CORPSE_NOTIFY",
};

constexpr std::int32_t kBadAccess = 1;
constexpr std::int32_t kBadInstruction = 2;
constexpr std::int32_t kArithmetic = 3;
constexpr std::int32_t kSoftware = 5;
constexpr std::int32_t kBreakpoint = 6;
constexpr std::int32_t kCrash = 10;

constexpr std::uint64_t kInvalidAddress = 1;  // first code of a bad access that maps nothing
constexpr std::uint64_t kSoftSignal =
    0x10003;  // first code of a software exception sent as a signal

std::optional<std::string> signalOfLow32(std::uint64_t value) {
  return TalvenorReport::signalName(static_cast<std::int32_t>(static_cast<std::uint32_t>(value)));
}

}  // namespace

std::string name(std::int32_t exception) {
  if (exception >= 1 && exception <= static_cast<std::int32_t>(kExceptionNames.size())) {
    return std::string(kExceptionNames[static_cast<std::size_t>(exception - 1)]);
  }
  return "EXC_" + std::to_string(exception);
}

std::optional<std::string> signalName(std::int32_t exception,
                                      std::span<const std::uint64_t> codes) {
  // A termination reason that implies a signal says more than the exception does.
  if (auto termination = TerminationReason::decode(codes)) {
    if (auto signal = termination->signalName()) {
      return signal;
    }
  }
  // Codes of a corpse carry no address or signal word for the rules below.
  const bool corpse = TerminationReason::isCorpseLayout(codes);
  switch (exception) {
    case kBadAccess:
      if (corpse || codes.empty()) {
        return std::nullopt;
      }
      return codes[0] == kInvalidAddress ? "SIGSEGV" : "SIGBUS";
    case kBadInstruction:
      return "SIGILL";
    case kArithmetic:
      return "SIGFPE";
    case kSoftware:
      if (corpse || codes.size() < 2 || codes[0] != kSoftSignal) {
        return std::nullopt;
      }
      return signalOfLow32(codes[1]);
    case kBreakpoint:
      return "SIGTRAP";
    case kCrash:
      if (corpse || codes.empty()) {
        return std::nullopt;
      }
      // The signal that ended the process sits in bits 24 to 31.
      return TalvenorReport::signalName(static_cast<std::int32_t>((codes[0] >> 24) & 0xFF));
    default:
      return std::nullopt;
  }
}

TalvenorReport::Reason reason(std::int32_t exception, std::vector<std::uint64_t> codes) {
  TalvenorReport::Reason result;
  result.exception = exception;
  result.exceptionName = name(exception);
  result.signalName = signalName(exception, codes);
  result.terminationReason = TerminationReason::decode(codes);
  result.resourceLimit = ResourceLimit::decode(exception, codes);
  result.codes = std::move(codes);
  return result;
}

}  // namespace talvenor::ExceptionNames
