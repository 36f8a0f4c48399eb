#include "talvenor/inspection/exception_names.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace talvenor {
namespace {

using Codes = std::vector<std::uint64_t>;

// Packs two 32-bit halves into one code. The shift binds tighter than the or, so word(1, 7) is
// 0x100000007. The low half has to fit in 32 bits, or its upper bits would leak into the high
// half.
constexpr std::uint64_t word(std::uint64_t high, std::uint64_t low) {
  return high << 32 | low;
}

TEST(ExceptionNamesTest, NamesTheTableThenFallsBackPastIt) {
  const std::vector<std::string> names = {
      "EXC_BAD_ACCESS", "EXC_BAD_INSTRUCTION", "EXC_ARITHMETIC",    "EXC_EMULATION", "EXC_SOFTWARE",
      "EXC_BREAKPOINT", "EXC_SYSCALL",         "EXC_MACH_SYSCALL",  "EXC_RPC_ALERT", "EXC_CRASH",
      "EXC_RESOURCE",   "EXC_GUARD",           "EXC_CORPSE_NOTIFY",
  };
  // The range overshoots the table at both ends: -2 to 0 and 14 to 20 must take the numeric
  // fallback. Numbers start at 1 and the vector at 0, hence the subtraction below.
  for (std::int32_t exception = -2; exception <= 20; ++exception) {
    SCOPED_TRACE(exception);
    if (exception >= 1 && exception <= 13) {
      EXPECT_EQ(ExceptionNames::name(exception), names[static_cast<std::size_t>(exception - 1)]);
    } else {
      EXPECT_EQ(ExceptionNames::name(exception), "EXC_" + std::to_string(exception));
    }
  }
  // The extremes show that the fallback prints the full signed range; INT32_MIN has no positive
  // counterpart in 32 bits, so code that negates first would fail here.
  EXPECT_EQ(ExceptionNames::name(INT32_MIN), "EXC_-2147483648");
  EXPECT_EQ(ExceptionNames::name(INT32_MAX), "EXC_2147483647");
}

// One row for either signal table. An empty signal means that no signal may be derived, which is a
// different result from an unnamed number such as SIG255.
struct SignalCase {
  const char* label;
  std::int32_t exception;
  Codes codes;
  std::optional<std::string> signal;
};

TEST(ExceptionNamesTest, DerivesTheSignalFromEachExceptionsOwnRule) {
  // Rows with the same exception differ in one detail, to show which bits matter. For exception 5
  // the first code must be 0x10003, and word(7, 9) then yields 9, SIGKILL, because the high half
  // is dropped. For exception 10, 0x0B00FFFF shifted down by 24 bits leaves 0x0B, which is 11,
  // SIGSEGV.
  const std::vector<SignalCase> cases = {
      {"bad access at an unmapped address", 1, {1, 0x1000}, "SIGSEGV"},
      {"bad access for protection", 1, {2, 0x1000}, "SIGBUS"},
      {"bad access with one code", 1, {1}, "SIGSEGV"},
      {"bad access with code 0", 1, {0, 0x1000}, "SIGBUS"},
      {"bad access without codes", 1, {}, std::nullopt},
      {"bad instruction without codes", 2, {}, "SIGILL"},
      {"arithmetic", 3, {1, 0}, "SIGFPE"},
      {"breakpoint without codes", 6, {}, "SIGTRAP"},
      {"soft signal", 5, {0x10003, 6}, "SIGABRT"},
      {"soft signal from the low 32 bits, signed", 5, {0x10003, 0xFFFFFFFF}, "SIG-1"},
      {"soft signal ignores the high bits", 5, {0x10003, word(7, 9)}, "SIGKILL"},
      {"soft signal 0", 5, {0x10003, 0}, std::nullopt},
      {"soft signal without its number", 5, {0x10003}, std::nullopt},
      {"software, other code", 5, {0x10002, 6}, std::nullopt},
      {"crash, SIGABRT in bits 24 to 31", 10, {word(0, 0x06000000)}, "SIGABRT"},
      {"crash, only bits 24 to 31 count", 10, {word(0xFF, 0x0B00FFFF)}, "SIGSEGV"},
      {"crash, 0xFF in bits 24 to 31", 10, {0xFF000000}, "SIG255"},
      {"crash with first code 0", 10, {0}, std::nullopt},
      {"crash without codes", 10, {}, std::nullopt},
      {"emulation", 4, {1, 2}, std::nullopt},
      {"resource", 11, {word(0x20000000, 0)}, std::nullopt},
      {"guard", 12, {1, 2}, std::nullopt},
      {"exception 0", 0, {1, 2}, std::nullopt},
      {"negative exception", -1, {1}, std::nullopt},
      {"large exception", 0x7FFFFFFF, {1}, std::nullopt},
  };
  for (const SignalCase& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(ExceptionNames::signalName(c.exception, c.codes), c.signal);
  }
}

TEST(ExceptionNamesTest, TerminationReasonSignalComesFirst) {
  // With 10 as the first of at least two codes, the second splits into a namespace in its high
  // half and a value in its low half. So word(2, 11) is namespace 2 with value 11, and SIGSEGV
  // wins over the exception's own SIGILL.
  const std::vector<SignalCase> cases = {
      // Namespaces 1, 10 and 15 amount to SIGKILL over any exception rule.
      {"jetsam over bad instruction", 2, {10, word(1, 7)}, "SIGKILL"},
      {"frontboard over breakpoint", 6, {10, word(10, 0x8BADF00D)}, "SIGKILL"},
      {"runningboard over nothing", 12, {10, word(15, 0)}, "SIGKILL"},
      // A signal termination names its own signal, whatever the exception.
      {"signal 11 under bad instruction", 2, {10, word(2, 11)}, "SIGSEGV"},
      {"signal 11 under guard", 12, {10, word(2, 11)}, "SIGSEGV"},
      {"signal 11 under crash", 10, {10, word(2, 11)}, "SIGSEGV"},
      // Signal 0 names nothing, so the exception rule applies.
      {"signal 0 under bad instruction", 2, {10, word(2, 0)}, "SIGILL"},
      {"signal 0 under guard", 12, {10, word(2, 0)}, std::nullopt},
      // Other namespaces imply no signal; the exception rule applies.
      {"codesigning under guard", 12, {10, word(3, 1)}, std::nullopt},
      {"codesigning under arithmetic", 3, {10, word(3, 1)}, "SIGFPE"},
      // Codes of the corpse layout carry no address or signal word.
      {"corpse codes under bad access", 1, {10, 0}, std::nullopt},
      {"corpse codes with a silent namespace under bad access", 1, {10, word(3, 1)}, std::nullopt},
      {"corpse codes under software", 5, {10, word(3, 1)}, std::nullopt},
      {"corpse codes under crash", 10, {10, 0x0B000000}, std::nullopt},
      {"corpse codes under crash, namespace 0", 10, {10, 0}, std::nullopt},
      // A lone 10 is not the corpse layout: bits 24 to 31 of 10 are 0 under crash, and bad
      // access reads it as an ordinary first code.
      {"lone 10 under crash", 10, {10}, std::nullopt},
      {"lone 10 under bad access", 1, {10}, "SIGBUS"},
  };
  for (const SignalCase& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(ExceptionNames::signalName(c.exception, c.codes), c.signal);
  }
}

TEST(ExceptionNamesTest, ReasonAssemblesEveryPartAndKeepsTheCodes) {
  // The third code belongs to neither half of the termination reason; it shows that surplus codes
  // disturb nothing and are still kept.
  const Codes jetsam = {10, word(1, 7), UINT64_MAX};
  const auto killed = ExceptionNames::reason(10, jetsam);
  EXPECT_EQ(killed.exception, 10);
  EXPECT_EQ(killed.codes, jetsam);
  EXPECT_EQ(killed.exceptionName, "EXC_CRASH");
  EXPECT_EQ(killed.signalName, "SIGKILL");
  EXPECT_EQ(killed.terminationReason, TerminationReason(1, 7));
  EXPECT_FALSE(killed.resourceLimit);

  // The 1 starts at bit 61 and the 2 at bit 58, and they come back as ResourceLimit(1, 2), while
  // 0x1234 in the low bits has no influence. The operands are 64 bits wide because shifting a
  // plain int that far is undefined.
  const Codes cpu = {std::uint64_t{1} << 61 | std::uint64_t{2} << 58 | 0x1234, 5};
  const auto resource = ExceptionNames::reason(11, cpu);
  EXPECT_EQ(resource.codes, cpu);
  EXPECT_EQ(resource.exceptionName, "EXC_RESOURCE");
  EXPECT_FALSE(resource.signalName);
  EXPECT_FALSE(resource.terminationReason);
  EXPECT_EQ(resource.resourceLimit, ResourceLimit(1, 2));

  const auto segv = ExceptionNames::reason(1, {1, 0xDEADBEEF});
  // The extra parentheses stop the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(segv.codes, (Codes{1, 0xDEADBEEF}));
  EXPECT_EQ(segv.exceptionName, "EXC_BAD_ACCESS");
  EXPECT_EQ(segv.signalName, "SIGSEGV");
  EXPECT_FALSE(segv.terminationReason);
  EXPECT_FALSE(segv.resourceLimit);

  // An unknown exception without codes still gives a record: the name falls back to the number and
  // the derived parts stay empty.
  const auto bare = ExceptionNames::reason(-7, {});
  EXPECT_EQ(bare.exception, -7);
  EXPECT_TRUE(bare.codes.empty());
  EXPECT_EQ(bare.exceptionName, "EXC_-7");
  EXPECT_FALSE(bare.signalName);
  EXPECT_FALSE(bare.terminationReason);
  EXPECT_FALSE(bare.resourceLimit);
}

}  // namespace
}  // namespace talvenor
