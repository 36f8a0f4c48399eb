#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "talvenor/report.h"

// Names a crash's Mach exception and derives the whole reason record from the
// exception number and its codes. Stateless; any thread may call at any time.
//
// Example:
//   ExceptionNames::name(1);                            // "EXC_BAD_ACCESS"
//   ExceptionNames::signalName(1, codes);               // "SIGSEGV" for codes {1, address}
//   TalvenorReport::Reason reason = ExceptionNames::reason(exception, codes);
namespace talvenor::ExceptionNames {

// "EXC_BAD_ACCESS" and the like for 1 to 13, "EXC_" and the decimal number otherwise.
std::string name(std::int32_t exception);

// The signal the crash amounts to: a termination reason that implies one wins, then
// the exception's own rule; absent when neither gives one.
std::optional<std::string> signalName(std::int32_t exception, std::span<const std::uint64_t> codes);

// The complete reason record; the exception and the codes are kept unchanged.
TalvenorReport::Reason reason(std::int32_t exception, std::vector<std::uint64_t> codes);

}  // namespace talvenor::ExceptionNames
