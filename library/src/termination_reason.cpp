/*
 * Splits the second code of a corpse-style exception into a namespace and a code, and gives both
 * readable names. decode() checks the layout and builds the object; the two-argument constructor
 * looks both names up once, through namespaceNameOf() and codeNameOf(), and name() later joins
 * them. stored() takes names as given instead. signalName() goes by the numbers alone, so it does
 * not depend on where the names came from.
 */
#include "talvenor/termination_reason.h"

#include <array>
#include <map>
#include <string_view>
#include <utility>

#include "talvenor/report.h"

namespace talvenor {
namespace {

// Indexed by namespace number; 37 has no name of its own.
// clang-format off
constexpr std::array<std::string_view, 48> kNamespaceNames = {
    /*  0 */ "INVALID", "JETSAM", "SIGNAL", "CODESIGNING", "HANGTRACER", "TEST", "DYLD", "LIBXPC",
    /*  8 */ "OBJC", "EXEC", "FRONTBOARD", "TCC", "REPORTCRASH", "COREANIMATION", "AGGREGATED",
    /* 15 */ "RUNNINGBOARD", "SKYWALK", "SETTINGS", "LIBSYSTEM", "FOUNDATION", "WATCHDOG", "METAL",
    /* 22 */ "WATCHKIT", "GUARD", "ANALYTICS", "SANDBOX", "SECURITY", "ENDPOINTSECURITY",
    /* 28 */ "PAC_EXCEPTION", "BLUETOOTH_CHIP", "PORT_SPACE", "WEBKIT", "BACKLIGHTSERVICES", "MEDIA",
    /* 34 */ "ROSETTA", "LIBIGNITION", "BOOTMOUNT", "", "REALITYKIT", "AUDIO", "WAKEBOARD",
    /* 41 */ "CORERC", "SELF_RESTRICT", "ARKIT", "CAMERA", "BACKBOARD", "POWEREXCEPTIONS", "SECINIT",
};
// clang-format on

constexpr std::uint32_t kJetsam = 1;
constexpr std::uint32_t kSignal = 2;
constexpr std::uint32_t kCodeSigning = 3;
constexpr std::uint32_t kFrontBoard = 10;
constexpr std::uint32_t kRunningBoard = 15;

// Memory-kill causes, indexed by code; 100 stands apart.
constexpr std::array<std::string_view, 18> kJetsamCodes = {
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
constexpr std::uint64_t kJetsamCpuLimit = 100;

// Keyed by the full 64-bit code, so a code above the signed range simply has no entry.
const std::map<std::uint64_t, std::string_view>& codeSigningCodes() {
  static const std::map<std::uint64_t, std::string_view> table = {
      {1, "invalid signature"},
      {2, "invalid page"},
      {3, "task access port"},
      {4, "launch constraint violation"},
  };
  return table;
}

const std::map<std::uint64_t, std::string_view>& frontBoardCodes() {
  static const std::map<std::uint64_t, std::string_view> table = {
      {0x8BADF00D, "watchdog"},
      {0xDEAD10CC, "deadlock: held a file or database lock while suspended"},
      {0xBAADCA11, "VoIP push without a reported call"},
      {0xBAD22222, "VoIP app resumed too often"},
      {0xC00010FF, "thermal"},
      {0xDEADFA11, "force quit"},
      {0x2BAD45EC, "security violation"},
      {0xBAAAAAAD, "stackshot"},
      {0xC51BAD01, "background task used too much CPU"},
      {0xC51BAD02, "background task ran out of time"},
      {0xC51BAD03, "background task ran out of time on a busy system"},
  };
  return table;
}

// "0x" and upper-case hexadecimal digits without leading zeros.
std::string hex(std::uint64_t value) {
  std::string digits;
  // The loop body runs before the test, so zero gives "0x0" rather than a bare "0x". Digits come
  // out lowest first and each goes in front: 0x25 yields 5, then 2.
  do {
    digits.insert(digits.begin(), "0123456789ABCDEF"[value & 0xF]);
    value >>= 4;
  } while (value != 0);
  return "0x" + digits;
}

// A signal code is read as a signed 32-bit number from its low 32 bits.
std::optional<std::string> signalOfCode(std::uint64_t code) {
  // Higher bits are dropped and the sign is kept: 0xFFFFFFFF is read as -1 and gives "SIG-1",
  // while 0 gives no name.
  return TalvenorReport::signalName(static_cast<std::int32_t>(static_cast<std::uint32_t>(code)));
}

std::string namespaceNameOf(std::uint32_t nameSpace) {
  // The size test must come before the indexing. An empty entry counts as unnamed, so 37 becomes
  // "namespace 0x25", just as 48, the first number past the table, becomes "namespace 0x30".
  if (nameSpace < kNamespaceNames.size() && !kNamespaceNames[nameSpace].empty()) {
    return std::string(kNamespaceNames[nameSpace]);
  }
  return "namespace " + hex(nameSpace);
}

std::optional<std::string> lookUp(const std::map<std::uint64_t, std::string_view>& table,
                                  std::uint64_t code) {
  const auto found = table.find(code);
  if (found == table.end()) {
    return std::nullopt;
  }
  return std::string(found->second);
}

// An empty result means the code has no known name; name() then shows the number in hexadecimal.
std::optional<std::string> codeNameOf(std::uint32_t nameSpace, std::uint64_t code) {
  switch (nameSpace) {
    case kJetsam:
      // 100 lies beyond the 18 table entries, so it needs its own test; 18 to 99 have no name.
      if (code == kJetsamCpuLimit) {
        return "cpu-limit";
      }
      if (code < kJetsamCodes.size()) {
        return std::string(kJetsamCodes[code]);
      }
      return std::nullopt;
    case kSignal:
      return signalOfCode(code);
    case kCodeSigning:
      return lookUp(codeSigningCodes(), code);
    case kFrontBoard:
      if (auto text = lookUp(frontBoardCodes(), code)) {
        // The number is kept next to the text, as in "watchdog (0x8BADF00D)".
        return *text + " (" + hex(code) + ")";
      }
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

}  // namespace

TerminationReason::TerminationReason(std::uint32_t nameSpace, std::uint64_t code)
    : TerminationReason(nameSpace, code, namespaceNameOf(nameSpace), codeNameOf(nameSpace, code)) {}

TerminationReason::TerminationReason(std::uint32_t nameSpace, std::uint64_t code,
                                     std::string namespaceName, std::optional<std::string> codeName)
    : nameSpace_(nameSpace),
      code_(code),
      namespaceName_(std::move(namespaceName)),
      codeName_(std::move(codeName)) {}

// No table is consulted, so the names may differ from what the tables would give for the same
// numbers.
TerminationReason TerminationReason::stored(std::uint32_t nameSpace, std::uint64_t code,
                                            std::string namespaceName,
                                            std::optional<std::string> codeName) {
  return TerminationReason(nameSpace, code, std::move(namespaceName), std::move(codeName));
}

bool TerminationReason::isCorpseLayout(std::span<const std::uint64_t> codes) {
  // Two codes are required because decode() reads the second one after this check; testing the
  // size first also makes an empty span acceptable.
  return codes.size() >= 2 && codes[0] == 10;
}

std::optional<TerminationReason> TerminationReason::decode(std::span<const std::uint64_t> codes) {
  // A second word of zero carries no reason. Namespace 0 with a nonzero code does pass, and is
  // named "INVALID".
  if (!isCorpseLayout(codes) || codes[1] == 0) {
    return std::nullopt;
  }
  const std::uint64_t word = codes[1];
  // The upper half is the namespace and the lower half the code: 0x0000000A8BADF00D gives
  // namespace 10 and code 0x8BADF00D, so name() returns "FRONTBOARD watchdog (0x8BADF00D)".
  return TerminationReason(static_cast<std::uint32_t>(word >> 32), word & 0xFFFFFFFF);
}

std::string TerminationReason::name() const {
  return namespaceName_ + " " + codeName_.value_or(hex(code_));
}

std::optional<std::string> TerminationReason::signalName() const {
  // Three namespaces map to SIGKILL whatever their code. In the signal namespace the code itself
  // is the signal number, so code 0 still gives no name.
  switch (nameSpace_) {
    case kJetsam:
    case kFrontBoard:
    case kRunningBoard:
      return "SIGKILL";
    case kSignal:
      return signalOfCode(code_);
    default:
      return std::nullopt;
  }
}

// A reason already held by the report wins over the codes. Otherwise it is decoded anew on each
// call and not kept in the report.
std::optional<TerminationReason> TalvenorReport::Reason::termination() const {
  if (terminationReason) {
    return terminationReason;
  }
  return TerminationReason::decode(codes);
}

}  // namespace talvenor
