/*
 * Checks the text that a crash report gives to numbers: signals, signal codes, termination reasons
 * and resource limits. The tests walk tables of expected names and also try numbers outside them,
 * which must print as numbers or come back empty, depending on the call. Termination reasons and
 * resource limits can be built from their numbers, unpacked from exception codes or restored with
 * stored names, and equality compares the names as well as the numbers. The last test has eight
 * threads ask for names at once, so that they meet in the first use of the tables.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <array>
#include <cstdint>
#include <latch>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "talvenor/report.h"
#include "talvenor/resource_limit.h"
#include "talvenor/termination_reason.h"

namespace talvenor {
namespace {

using Codes = std::vector<std::uint64_t>;

// Packs two 32-bit halves into one code: word(1, 7) is 0x100000007. The halves are joined with OR,
// so low has to fit in 32 bits or it would alter the high half.
constexpr std::uint64_t word(std::uint64_t high, std::uint64_t low) {
  return high << 32 | low;
}

// --- Signal names -------------------------------------------------------------------

TEST(SignalNameTest, NamesTheTableThenFallsBackPastIt) {
  // The numbers are written out because they need not be those of the machine running the test: 10
  // is SIGBUS here, while Linux on x86 has SIGUSR1 there. Macros from <signal.h> would make the
  // expectations depend on the host.
  const std::map<std::int32_t, std::string> known = {
      {4, "SIGILL"},  {5, "SIGTRAP"},  {6, "SIGABRT"}, {8, "SIGFPE"},   {9, "SIGKILL"},
      {10, "SIGBUS"}, {11, "SIGSEGV"}, {12, "SIGSYS"}, {13, "SIGPIPE"}, {15, "SIGTERM"},
  };
  // The sweep runs past both ends, so a table shifted by one shows up.
  for (std::int32_t signal = -2; signal <= 40; ++signal) {
    SCOPED_TRACE(signal);
    const auto name = TalvenorReport::signalName(signal);
    // 0 has no name at all, unlike other numbers outside the table, such as -2, which comes out as
    // SIG-2.
    if (signal == 0) {
      EXPECT_FALSE(name);
    } else if (const auto row = known.find(signal); row != known.end()) {
      EXPECT_EQ(name, row->second);
    } else {
      EXPECT_EQ(name, "SIG" + std::to_string(signal));
    }
  }
  EXPECT_EQ(TalvenorReport::signalName(INT32_MIN), "SIG-2147483648");
  EXPECT_EQ(TalvenorReport::signalName(INT32_MAX), "SIG2147483647");
}

// --- Linux signal names ---------------------------------------------------------------

// The names are checked against this machine's own <signal.h>, where it has them.
TEST(LinuxSignalNameTest, NamesEverySignalThenFallsBackPastThem) {
  const std::map<std::int32_t, std::string> known = {
      {SIGHUP, "SIGHUP"},       {SIGINT, "SIGINT"},       {SIGQUIT, "SIGQUIT"},
      {SIGILL, "SIGILL"},       {SIGTRAP, "SIGTRAP"},     {SIGABRT, "SIGABRT"},
      {SIGBUS, "SIGBUS"},       {SIGFPE, "SIGFPE"},       {SIGKILL, "SIGKILL"},
      {SIGUSR1, "SIGUSR1"},     {SIGSEGV, "SIGSEGV"},     {SIGUSR2, "SIGUSR2"},
      {SIGPIPE, "SIGPIPE"},     {SIGALRM, "SIGALRM"},     {SIGTERM, "SIGTERM"},
      {SIGSTKFLT, "SIGSTKFLT"}, {SIGCHLD, "SIGCHLD"},     {SIGCONT, "SIGCONT"},
      {SIGSTOP, "SIGSTOP"},     {SIGTSTP, "SIGTSTP"},     {SIGTTIN, "SIGTTIN"},
      {SIGTTOU, "SIGTTOU"},     {SIGURG, "SIGURG"},       {SIGXCPU, "SIGXCPU"},
      {SIGXFSZ, "SIGXFSZ"},     {SIGVTALRM, "SIGVTALRM"}, {SIGPROF, "SIGPROF"},
      {SIGWINCH, "SIGWINCH"},   {SIGIO, "SIGIO"},         {SIGPWR, "SIGPWR"},
      {SIGSYS, "SIGSYS"},       {32, "SIGRTMIN"},         {33, "SIGRTMIN+1"},
      {35, "SIGRTMIN+3"},       {63, "SIGRTMIN+31"},      {64, "SIGRTMAX"},
  };
  // A map drops a second entry with the same key, so the count fails if two macros share a number.
  ASSERT_EQ(known.size(), 36U);  // 1 to 31 each once, and five real-time signals
  for (std::int32_t signal = -2; signal <= 70; ++signal) {
    SCOPED_TRACE(signal);
    const std::string name = TalvenorReport::linuxSignalName(signal);
    if (const auto row = known.find(signal); row != known.end()) {
      EXPECT_EQ(name, row->second);
    } else if (signal > 32 && signal < 64) {
      // Real-time names count from 32, the kernel's first such signal, so 34 is SIGRTMIN+2. The
      // SIGRTMIN macro would not do: glibc makes it a run-time value, usually 34, after keeping
      // the lowest ones for itself.
      EXPECT_EQ(name, "SIGRTMIN+" + std::to_string(signal - 32));
    } else {
      // 0 gets a fallback here, SIG0, whereas signalName() returns nothing for it.
      EXPECT_EQ(name, "SIG" + std::to_string(signal));
    }
  }
  EXPECT_EQ(TalvenorReport::linuxSignalName(INT32_MIN), "SIG-2147483648");
  EXPECT_EQ(TalvenorReport::linuxSignalName(INT32_MAX), "SIG2147483647");
}

TEST(LinuxSignalNameTest, NamesTheCodesOfEachSignalAndTheCodesOfEverySignal) {
  struct Case {
    std::int32_t signal;
    std::int32_t code;
    std::optional<std::string> name;
  };
// A code this machine's <signal.h> defines, named by its own spelling.
#define TALVENOR_CODE(signal, code) \
  Case {                            \
    signal, code, #code             \
  }
  // The # operator takes its argument unexpanded, so TALVENOR_CODE(SIGSEGV, SEGV_MAPERR) gives the
  // number 1 and the string SEGV_MAPERR. Many rows with a bare number probe the codes beside the
  // named ones. For the codes shared by all signals, -8 lies just below SI_DETHREAD (-7), -61 just
  // below SI_ASYNCNL (-60), and 0x7F and 0x81 on either side of SI_KERNEL (0x80).
  const std::vector<Case> cases = {
      TALVENOR_CODE(SIGILL, ILL_ILLOPC),
      TALVENOR_CODE(SIGILL, ILL_ILLOPN),
      TALVENOR_CODE(SIGILL, ILL_ILLADR),
      TALVENOR_CODE(SIGILL, ILL_ILLTRP),
      TALVENOR_CODE(SIGILL, ILL_PRVOPC),
      TALVENOR_CODE(SIGILL, ILL_PRVREG),
      TALVENOR_CODE(SIGILL, ILL_COPROC),
      TALVENOR_CODE(SIGILL, ILL_BADSTK),
      TALVENOR_CODE(SIGILL, ILL_BADIADDR),
      {SIGILL, 10, std::nullopt},
      TALVENOR_CODE(SIGFPE, FPE_INTDIV),
      TALVENOR_CODE(SIGFPE, FPE_INTOVF),
      TALVENOR_CODE(SIGFPE, FPE_FLTDIV),
      TALVENOR_CODE(SIGFPE, FPE_FLTOVF),
      TALVENOR_CODE(SIGFPE, FPE_FLTUND),
      TALVENOR_CODE(SIGFPE, FPE_FLTRES),
      TALVENOR_CODE(SIGFPE, FPE_FLTINV),
      TALVENOR_CODE(SIGFPE, FPE_FLTSUB),
      {SIGFPE, 9, std::nullopt},  // 9 to 13: another machine's decimal codes
      {SIGFPE, 13, std::nullopt},
      TALVENOR_CODE(SIGFPE, FPE_FLTUNK),
      TALVENOR_CODE(SIGFPE, FPE_CONDTRAP),
      {SIGFPE, 16, std::nullopt},
      TALVENOR_CODE(SIGSEGV, SEGV_MAPERR),
      TALVENOR_CODE(SIGSEGV, SEGV_ACCERR),
      TALVENOR_CODE(SIGSEGV, SEGV_BNDERR),
      TALVENOR_CODE(SIGSEGV, SEGV_PKUERR),
      TALVENOR_CODE(SIGSEGV, SEGV_ACCADI),
      TALVENOR_CODE(SIGSEGV, SEGV_ADIDERR),
      TALVENOR_CODE(SIGSEGV, SEGV_ADIPERR),
      TALVENOR_CODE(SIGSEGV, SEGV_MTEAERR),
      TALVENOR_CODE(SIGSEGV, SEGV_MTESERR),
      {SIGSEGV, 10, "SEGV_CPERR"},  // newer than this machine's headers
      {SIGSEGV, 11, std::nullopt},
      TALVENOR_CODE(SIGBUS, BUS_ADRALN),
      TALVENOR_CODE(SIGBUS, BUS_ADRERR),
      TALVENOR_CODE(SIGBUS, BUS_OBJERR),
      TALVENOR_CODE(SIGBUS, BUS_MCEERR_AR),
      TALVENOR_CODE(SIGBUS, BUS_MCEERR_AO),
      {SIGBUS, 6, std::nullopt},
      TALVENOR_CODE(SIGTRAP, TRAP_BRKPT),
      TALVENOR_CODE(SIGTRAP, TRAP_TRACE),
      TALVENOR_CODE(SIGTRAP, TRAP_BRANCH),
      TALVENOR_CODE(SIGTRAP, TRAP_HWBKPT),
      TALVENOR_CODE(SIGTRAP, TRAP_UNK),
      {SIGTRAP, 6, "TRAP_PERF"},
      {SIGTRAP, 7, std::nullopt},
      {SIGSYS, 1, "SYS_SECCOMP"},
      {SIGSYS, 2, "SYS_USER_DISPATCH"},
      {SIGSYS, 3, std::nullopt},
      // The codes of every signal.
      TALVENOR_CODE(SIGABRT, SI_USER),
      TALVENOR_CODE(SIGSEGV, SI_KERNEL),
      TALVENOR_CODE(SIGUSR1, SI_QUEUE),
      TALVENOR_CODE(SIGALRM, SI_TIMER),
      TALVENOR_CODE(SIGUSR2, SI_MESGQ),
      TALVENOR_CODE(SIGIO, SI_ASYNCIO),
      TALVENOR_CODE(SIGIO, SI_SIGIO),
      TALVENOR_CODE(SIGABRT, SI_TKILL),
      TALVENOR_CODE(SIGKILL, SI_DETHREAD),
      TALVENOR_CODE(SIGUSR1, SI_ASYNCNL),
      TALVENOR_CODE(SIGSEGV, SI_TKILL),
      {SIGSEGV, -8, std::nullopt},
      {SIGSEGV, -61, std::nullopt},
      {SIGSEGV, 0x7F, std::nullopt},
      {SIGSEGV, 0x81, std::nullopt},
      // A positive code of a signal without codes of its own names nothing.
      {SIGABRT, 1, std::nullopt},
      {SIGKILL, 1, std::nullopt},
      {0, 1, std::nullopt},
      {SIGSEGV, INT32_MAX, std::nullopt},
      {SIGSEGV, INT32_MIN, std::nullopt},
  };
#undef TALVENOR_CODE
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.signal << " " << c.code);
    // A code alone is ambiguous: 1 is ILL_ILLOPC for SIGILL and SEGV_MAPERR for SIGSEGV, so the
    // lookup needs both numbers.
    EXPECT_EQ(TalvenorReport::linuxSignalCodeName(c.signal, c.code), c.name);
  }
}

// --- Termination reasons: names -------------------------------------------------------

TEST(TerminationReasonTest, NamesEveryNamespaceThenFallsBackInHexadecimal) {
  // The position is the namespace number, so an entry added or lost in the middle moves all that
  // follow it. 37 has no name and keeps its slot as nullptr; the fallback table below covers it.
  const std::array<const char*, 48> names = {
      "INVALID",
      "JETSAM",
      "SIGNAL",
      "CODESIGNING",
      "HANGTRACER",
      "TEST",
      "DYLD",
      "LIBXPC",
      "OBJC",
      "EXEC",
      "FRONTBOARD",
      "TCC",
      "REPORTCRASH",
      "COREANIMATION",
      "AGGREGATED",
      "RUNNINGBOARD",
      "SKYWALK",
      "SETTINGS",
      "LIBSYSTEM",
      "FOUNDATION",
      "WATCHDOG",
      "METAL",
      "WATCHKIT",
      "GUARD",
      "ANALYTICS",
      "SANDBOX",
      "SECURITY",
      "ENDPOINTSECURITY",
      "PAC_EXCEPTION",
      "BLUETOOTH_CHIP",
      "PORT_SPACE",
      "WEBKIT",
      "BACKLIGHTSERVICES",
      "MEDIA",
      "ROSETTA",
      "LIBIGNITION",
      "BOOTMOUNT",
      nullptr,
      "REALITYKIT",
      "AUDIO",
      "WAKEBOARD",
      "CORERC",
      "SELF_RESTRICT",
      "ARKIT",
      "CAMERA",
      "BACKBOARD",
      "POWEREXCEPTIONS",
      "SECINIT",
  };
  for (std::uint32_t ns = 0; ns < names.size(); ++ns) {
    SCOPED_TRACE(ns);
    if (names[ns] != nullptr) {
      EXPECT_EQ(TerminationReason(ns, 0).namespaceName(), names[ns]);
    }
  }
  // Fallbacks use upper-case hexadecimal digits without padding: 37 is 0x25, and 48, the first
  // number past the table, is 0x30.
  const std::vector<std::pair<std::uint32_t, std::string>> fallbacks = {
      {37, "namespace 0x25"},
      {48, "namespace 0x30"},
      {0xAB, "namespace 0xAB"},
      {0xFFFFFFFF, "namespace 0xFFFFFFFF"},
  };
  for (const auto& [ns, name] : fallbacks) {
    SCOPED_TRACE(ns);
    EXPECT_EQ(TerminationReason(ns, 0).namespaceName(), name);
    EXPECT_FALSE(TerminationReason(ns, 0).codeName());
  }
}

TEST(TerminationReasonTest, NamesJetsamCodesAndNothingPastThem) {
  const std::array<const char*, 18> names = {
      "invalid",
      "jettisoned",
      "highwater",
      "vnode-limit",
      "vm-pageshortage",
      "proc-thrashing",
      "fc-thrashing",
      "per-process-limit",
      "disk-space-shortage",
      "idle-exit",
      "zone-map-exhaustion",
      "vm-compressor-thrashing",
      "vm-compressor-space-shortage",
      "low-swap",
      "sustained-memory-pressure",
      "vm-pageout-starvation",
      "conclave-limit",
      "long-idle-exit",
  };
  for (std::uint64_t code = 0; code <= 128; ++code) {
    SCOPED_TRACE(code);
    const auto codeName = TerminationReason(1, code).codeName();
    if (code < names.size()) {
      EXPECT_EQ(codeName, names[code]);
    } else if (code == 100) {
      // 100 stands apart from the run of 0 to 17. The sweep goes on to 128 so that the numbers on
      // both sides of it are seen to have no name.
      EXPECT_EQ(codeName, "cpu-limit");
    } else {
      EXPECT_FALSE(codeName);
    }
  }
}

// One reason with the text expected from each naming call. The full name is the namespace name, a
// space, and the code name or, where that is empty, the code in hexadecimal: (1, 7) gives JETSAM
// per-process-limit and (1, 18) gives JETSAM 0x12.
struct NamingCase {
  std::uint32_t nameSpace;
  std::uint64_t code;
  std::optional<std::string> codeName;
  std::string name;
  // The signal that goes with the reason. In these cases namespaces 1, 10 and 15 give SIGKILL
  // whatever the code, 2 gives the signal its code stands for, and the others give none.
  std::optional<std::string> signalName;
};

TEST(TerminationReasonTest, NamesCodesDisplayNamesAndSignals) {
  // A code name belongs to its namespace: 0x8BADF00D is the watchdog in 10 but stays a number in
  // 15. Namespaces 1, 3 and 10 match the whole 64-bit code, so a bit set above the low half takes
  // the name away. Namespace 2 looks up the low half only, yet its fallback prints the whole code:
  // word(1, 0) has no signal in its low half and comes out as 0x100000000.
  const std::vector<NamingCase> cases = {
      {1, 7, "per-process-limit", "JETSAM per-process-limit", "SIGKILL"},
      {1, 100, "cpu-limit", "JETSAM cpu-limit", "SIGKILL"},
      {1, 18, std::nullopt, "JETSAM 0x12", "SIGKILL"},
      // The full 64-bit code is kept: its low 32 bits alone would name "per-process-limit".
      {1, word(1, 7), std::nullopt, "JETSAM 0x100000007", "SIGKILL"},
      {2, 9, "SIGKILL", "SIGNAL SIGKILL", "SIGKILL"},
      {2, 0, std::nullopt, "SIGNAL 0x0", std::nullopt},
      {2, 30, "SIG30", "SIGNAL SIG30", "SIG30"},
      // A signal code is its low 32 bits, read as signed.
      {2, 0xFFFFFFFF, "SIG-1", "SIGNAL SIG-1", "SIG-1"},
      {2, word(1, 6), "SIGABRT", "SIGNAL SIGABRT", "SIGABRT"},
      {2, word(1, 0), std::nullopt, "SIGNAL 0x100000000", std::nullopt},
      {3, 1, "invalid signature", "CODESIGNING invalid signature", std::nullopt},
      {3, 2, "invalid page", "CODESIGNING invalid page", std::nullopt},
      {3, 3, "task access port", "CODESIGNING task access port", std::nullopt},
      {3, 4, "launch constraint violation", "CODESIGNING launch constraint violation",
       std::nullopt},
      {3, 0, std::nullopt, "CODESIGNING 0x0", std::nullopt},
      {3, 5, std::nullopt, "CODESIGNING 0x5", std::nullopt},
      // Codes beyond the signed 64-bit range have no name and do not trap.
      {3, 0x8000000000000002, std::nullopt, "CODESIGNING 0x8000000000000002", std::nullopt},
      {3, UINT64_MAX, std::nullopt, "CODESIGNING 0xFFFFFFFFFFFFFFFF", std::nullopt},
      {10, 0x8BADF00D, "watchdog (0x8BADF00D)", "FRONTBOARD watchdog (0x8BADF00D)", "SIGKILL"},
      {10, 0xDEAD10CC, "deadlock: held a file or database lock while suspended (0xDEAD10CC)",
       "FRONTBOARD deadlock: held a file or database lock while suspended (0xDEAD10CC)", "SIGKILL"},
      {10, 0xBAADCA11, "VoIP push without a reported call (0xBAADCA11)",
       "FRONTBOARD VoIP push without a reported call (0xBAADCA11)", "SIGKILL"},
      {10, 0xBAD22222, "VoIP app resumed too often (0xBAD22222)",
       "FRONTBOARD VoIP app resumed too often (0xBAD22222)", "SIGKILL"},
      {10, 0xC00010FF, "thermal (0xC00010FF)", "FRONTBOARD thermal (0xC00010FF)", "SIGKILL"},
      {10, 0xDEADFA11, "force quit (0xDEADFA11)", "FRONTBOARD force quit (0xDEADFA11)", "SIGKILL"},
      {10, 0x2BAD45EC, "security violation (0x2BAD45EC)",
       "FRONTBOARD security violation (0x2BAD45EC)", "SIGKILL"},
      {10, 0xBAAAAAAD, "stackshot (0xBAAAAAAD)", "FRONTBOARD stackshot (0xBAAAAAAD)", "SIGKILL"},
      {10, 0xC51BAD01, "background task used too much CPU (0xC51BAD01)",
       "FRONTBOARD background task used too much CPU (0xC51BAD01)", "SIGKILL"},
      {10, 0xC51BAD02, "background task ran out of time (0xC51BAD02)",
       "FRONTBOARD background task ran out of time (0xC51BAD02)", "SIGKILL"},
      {10, 0xC51BAD03, "background task ran out of time on a busy system (0xC51BAD03)",
       "FRONTBOARD background task ran out of time on a busy system (0xC51BAD03)", "SIGKILL"},
      {10, 1, std::nullopt, "FRONTBOARD 0x1", "SIGKILL"},
      {10, word(1, 0x8BADF00D), std::nullopt, "FRONTBOARD 0x18BADF00D", "SIGKILL"},
      {15, 0x8BADF00D, std::nullopt, "RUNNINGBOARD 0x8BADF00D", "SIGKILL"},
      {15, 0, std::nullopt, "RUNNINGBOARD 0x0", "SIGKILL"},
      {25, 1, std::nullopt, "SANDBOX 0x1", std::nullopt},
      {0, 7, std::nullopt, "INVALID 0x7", std::nullopt},
      {37, 0, std::nullopt, "namespace 0x25 0x0", std::nullopt},
      {48, 0xABCDEF, std::nullopt, "namespace 0x30 0xABCDEF", std::nullopt},
  };
  for (const NamingCase& c : cases) {
    SCOPED_TRACE(c.name);
    const TerminationReason reason(c.nameSpace, c.code);
    EXPECT_EQ(reason.namespace_(), c.nameSpace);
    EXPECT_EQ(reason.code(), c.code);
    EXPECT_EQ(reason.codeName(), c.codeName);
    EXPECT_EQ(reason.name(), c.name);
    EXPECT_EQ(reason.signalName(), c.signalName);
  }
}

TEST(TerminationReasonTest, StoredRecordKeepsItsNames) {
  // The names are taken as given and not looked up: with no code name passed, name() falls back to
  // 0x7 although the table has a name for (1, 7).
  const auto stored = TerminationReason::stored(1, 7, "OLD", std::nullopt);
  EXPECT_EQ(stored.namespaceName(), "OLD");
  EXPECT_FALSE(stored.codeName());
  EXPECT_EQ(stored.name(), "OLD 0x7");
  EXPECT_EQ(stored.signalName(), "SIGKILL");  // derived from the number, not the stored name
  // The names take part in equality, and nothing else tells a stored record from a built one:
  // given the same names, the two are equal.
  EXPECT_NE(stored, TerminationReason(1, 7));
  EXPECT_EQ(TerminationReason::stored(1, 7, "JETSAM", "per-process-limit"),
            TerminationReason(1, 7));
}

// --- Termination reasons: decoding ----------------------------------------------------

TEST(TerminationReasonTest, DecodesOnlyTheCorpseLayoutWithANonZeroWord) {
  struct Case {
    const char* label;
    Codes codes;
    // Having the layout is a weaker condition than decoding: {10, 0} has it but yields no reason.
    bool corpseLayout;
  };
  // The layout needs at least two codes and a first one of exactly 10. word(10, 0) is 0xA00000000,
  // so the first code has to be compared as a whole; looking at its high half would accept it.
  const std::vector<Case> absent = {
      {"empty", {}, false},
      {"10 alone", {10}, false},
      {"second code 0", {10, 0}, true},
      {"second code 0 with more", {10, 0, 5}, true},
      {"first code 9", {9, word(1, 7)}, false},
      {"first code 0", {0, word(1, 7)}, false},
      {"first code 10 in high bits", {word(10, 0), word(1, 7)}, false},
  };
  for (const Case& c : absent) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(TerminationReason::isCorpseLayout(c.codes), c.corpseLayout);
    EXPECT_FALSE(TerminationReason::decode(c.codes));
  }
}

TEST(TerminationReasonTest, DecodesTheSecondCodeAndIgnoresTheRest) {
  // Only the second code is split: its high half 1 is the namespace and its low half 7 the code.
  // The 5 and 6 behind it leave no trace in the result.
  const Codes codes = {10, word(1, 7), 5, 6};
  const auto reason = TerminationReason::decode(codes);
  ASSERT_TRUE(reason);
  EXPECT_EQ(*reason, TerminationReason(1, 7));
  EXPECT_EQ(reason->namespaceName(), "JETSAM");
  EXPECT_EQ(reason->codeName(), "per-process-limit");
  EXPECT_EQ(reason->name(), "JETSAM per-process-limit");
  EXPECT_EQ(reason->signalName(), "SIGKILL");

  // The namespace takes all 32 high bits and the code all 32 low bits.
  const Codes wide = {10, word(0xFFFFFFFF, 0xFFFFFFFF)};
  EXPECT_EQ(TerminationReason::decode(wide), TerminationReason(0xFFFFFFFF, 0xFFFFFFFF));
  // A high half of 0 is accepted as namespace 0 as long as the whole word is not 0. The code does
  // not pull in namespace 10, where it would have a name.
  const Codes codeOnly = {10, 0x8BADF00D};
  EXPECT_EQ(TerminationReason::decode(codeOnly), TerminationReason(0, 0x8BADF00D));
}

TEST(TerminationReasonTest, ReasonPrefersTheStoredTerminationToTheCodes) {
  // One object serves the whole test and each step changes it, so the order matters: while
  // terminationReason is set it wins over the codes, and the later steps rely on the reset.
  TalvenorReport::Reason reason;
  reason.codes = {10, word(1, 7)};
  reason.terminationReason = TerminationReason::stored(25, 1, "SANDBOX", std::nullopt);
  EXPECT_EQ(reason.termination(), reason.terminationReason);

  // With nothing stored, the codes speak.
  reason.terminationReason.reset();
  EXPECT_EQ(reason.termination(), TerminationReason(1, 7));

  const std::vector<std::pair<const char*, Codes>> absent = {
      {"10, 0", {10, 0}}, {"10", {10}}, {"9, 5", {9, 5}}, {"empty", {}}};
  for (const auto& [label, codes] : absent) {
    SCOPED_TRACE(label);
    reason.codes = codes;
    EXPECT_FALSE(reason.termination());
  }

  // Namespace 2 reads its code as a signal, 5 being SIGTRAP. The object gave no reason just
  // before, so this also shows that the answer follows the current codes.
  reason.codes = {10, word(2, 5)};
  const auto decoded = reason.termination();
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->namespace_(), 2u);
  EXPECT_EQ(decoded->code(), 5u);
  EXPECT_EQ(decoded->namespaceName(), "SIGNAL");
  EXPECT_EQ(decoded->codeName(), "SIGTRAP");
}

// --- Resource limits ------------------------------------------------------------------

TEST(ResourceLimitTest, NamesEveryCellThenFallsBackPastIt) {
  // Flavors count from 1, so flavor 1 is element 0 of the list and (3, 2) is MEMORY DIAG_MEMLIMIT.
  // A flavor name belongs to its type: 1 is HIGH_WATERMARK under 3 and PHYSICAL_WRITES under 4.
  const std::map<std::int64_t, std::pair<std::string, std::vector<std::string>>> table = {
      {1, {"CPU", {"CPU_MONITOR", "CPU_MONITOR_FATAL"}}},
      {2, {"WAKEUPS", {"WAKEUPS_MONITOR"}}},
      {3, {"MEMORY", {"HIGH_WATERMARK", "DIAG_MEMLIMIT", "CONCLAVE_LIMIT"}}},
      {4, {"IO", {"PHYSICAL_WRITES", "LOGICAL_WRITES"}}},
      {5, {"THREADS", {"HIGH_WATERMARK"}}},
      {6, {"PORTS", {"PORT_SPACE_FULL"}}},
  };
  for (std::int64_t type = -1; type <= 8; ++type) {
    for (std::int64_t flavor = -1; flavor <= 8; ++flavor) {
      SCOPED_TRACE(std::to_string(type) + "/" + std::to_string(flavor));
      const ResourceLimit limit(type, flavor);
      EXPECT_EQ(limit.type(), type);
      EXPECT_EQ(limit.flavor(), flavor);
      const auto row = table.find(type);
      std::string expected =
          row == table.end() ? "type " + std::to_string(type) : row->second.first;
      // The lower bound matters here: flavor 0 would pass the size test and then index element -1.
      // Type and flavor fall back separately, so (2, 2) is WAKEUPS flavor 2 and (7, 1) is type 7
      // flavor 1.
      if (row != table.end() && flavor >= 1 &&
          static_cast<std::size_t>(flavor) <= row->second.second.size()) {
        expected += " " + row->second.second[static_cast<std::size_t>(flavor - 1)];
      } else {
        expected += " flavor " + std::to_string(flavor);
      }
      EXPECT_EQ(limit.name(), expected);
    }
  }
}

TEST(ResourceLimitTest, NamesTheDocumentedExamples) {
  // The constructor takes the whole signed 64-bit range. For (1, INT64_MIN) a lookup has to check
  // the range before it turns the flavor into an index, because INT64_MIN - 1 overflows.
  const std::vector<std::tuple<std::int64_t, std::int64_t, std::string>> cases = {
      {1, 2, "CPU CPU_MONITOR_FATAL"},
      {3, 1, "MEMORY HIGH_WATERMARK"},
      {3, 0, "MEMORY flavor 0"},
      {2, 2, "WAKEUPS flavor 2"},
      {5, 1, "THREADS HIGH_WATERMARK"},
      {6, 1, "PORTS PORT_SPACE_FULL"},
      {6, 2, "PORTS flavor 2"},
      {7, 1, "type 7 flavor 1"},
      {0, 1, "type 0 flavor 1"},
      {-1, -1, "type -1 flavor -1"},
      {INT64_MIN, INT64_MAX, "type -9223372036854775808 flavor 9223372036854775807"},
      {1, INT64_MIN, "CPU flavor -9223372036854775808"},
  };
  for (const auto& [type, flavor, name] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ResourceLimit(type, flavor).name(), name);
  }
}

TEST(ResourceLimitTest, DecodesTheTopBitsOfTheFirstCodeOfAResourceException) {
  // Type goes in bits 61 to 63, flavor in bits 58 to 60 and the rest below: pack(1, 2, 0) is
  // 0x2800000000000000. The flavor must not exceed 7 and the rest must stay below bit 58, or they
  // would run into the field above.
  const auto pack = [](std::uint64_t type, std::uint64_t flavor, std::uint64_t rest) {
    return type << 61 | flavor << 58 | rest;
  };
  const auto lower58 = (std::uint64_t{1} << 58) - 1;

  // The low 58 bits are all set and two more codes follow; the result must be the same as for the
  // bare code below, where those bits are 0 and nothing follows.
  const Codes cpuFatal = {pack(1, 2, lower58), UINT64_MAX, 0};
  EXPECT_EQ(ResourceLimit::decode(11, cpuFatal), ResourceLimit(1, 2));
  EXPECT_EQ(ResourceLimit::decode(11, cpuFatal)->name(), "CPU CPU_MONITOR_FATAL");
  const Codes cpuFatalBare = {pack(1, 2, 0)};
  EXPECT_EQ(ResourceLimit::decode(11, cpuFatalBare), ResourceLimit(1, 2));
  // With every bit set, both three-bit fields read 7. A shift on a signed value would carry the
  // sign down and give -1 for the type.
  const Codes widest = {UINT64_MAX};
  EXPECT_EQ(ResourceLimit::decode(11, widest), ResourceLimit(7, 7));
  EXPECT_EQ(ResourceLimit::decode(11, widest)->name(), "type 7 flavor 7");

  // Type 0 yields no limit whatever the flavor bits hold. The exception number has to be 11
  // itself: its neighbours and -11 are refused even with a code that would otherwise decode.
  const std::vector<std::tuple<const char*, std::int32_t, Codes>> absent = {
      {"type 0 with flavor bits", 11, {pack(0, 7, lower58)}},
      {"empty codes", 11, {}},
      {"exception 12", 12, {pack(1, 2, 0)}},
      {"exception 10", 10, {pack(3, 1, 0)}},
      {"exception -11", -11, {pack(3, 1, 0)}},
      // Only the first code is looked at.
      {"type only in the second code", 11, {0, pack(1, 2, 0)}},
  };
  for (const auto& [label, exception, codes] : absent) {
    SCOPED_TRACE(label);
    EXPECT_FALSE(ResourceLimit::decode(exception, codes));
  }
}

TEST(ResourceLimitTest, StoredRecordKeepsItsName) {
  const auto stored = ResourceLimit::stored(1, 2, "CPU something else");
  EXPECT_EQ(stored.name(), "CPU something else");
  // The numbers are equal here, so the stored name alone makes the difference.
  EXPECT_NE(stored, ResourceLimit(1, 2));
  EXPECT_EQ(ResourceLimit::stored(1, 2, "CPU CPU_MONITOR_FATAL"), ResourceLimit(1, 2));
}

// --- First use from many threads --------------------------------------------------------

// CTest runs each case in its own process, so here the lazily built tables are built by
// these threads, all released at once; ThreadSanitizer checks that the building is guarded.
TEST(CrashReasonNamingTest, LazyTablesServeManyThreadsAtFirstUse) {
  constexpr int kThreads = 8;
  // The count has to equal the number of threads started. Each one arrives and then blocks until
  // the last is there, so a higher count would leave them waiting for ever.
  std::latch start(kThreads);
  // Sized before the threads start and not resized afterwards, because each thread holds a
  // reference to its own element. Writing to separate elements needs no lock.
  std::vector<std::vector<std::string>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&start, &names = seen[static_cast<std::size_t>(t)]] {
      start.arrive_and_wait();
      names.push_back(TerminationReason(3, 2).name());
      names.push_back(TerminationReason(10, 0x8BADF00D).name());
      names.push_back(ResourceLimit(3, 1).name());
      // Namespace 3 has no name for code 9 and type 9 is not in the table, so the fallbacks run
      // during the first use as well.
      names.push_back(TerminationReason(3, 9).name());
      names.push_back(ResourceLimit(9, 1).name());
    });
  }
  for (std::thread& thread : threads) {
    // Joining has to come before seen is read: it makes the threads' writes visible here and ends
    // their use of start and seen.
    thread.join();
  }
  const std::vector<std::string> expected = {
      "CODESIGNING invalid page", "FRONTBOARD watchdog (0x8BADF00D)",
      "MEMORY HIGH_WATERMARK",    "CODESIGNING 0x9",
      "type 9 flavor 1",
  };
  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE(t);
    EXPECT_EQ(seen[static_cast<std::size_t>(t)], expected);
  }
}

}  // namespace
}  // namespace talvenor
