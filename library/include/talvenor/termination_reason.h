#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace talvenor {

// A termination reason: the part of the system that ended a process (its namespace)
// and a code within that namespace, with both put into words.
//
// Example:
//   auto reason = TerminationReason::decode(codes);   // codes = {10, (1 << 32) | 7}
//   reason->name();                                   // "JETSAM per-process-limit"
//   reason->signalName();                             // "SIGKILL"
class TerminationReason {
 public:
  // Names both numbers from the fixed tables.
  TerminationReason(std::uint32_t nameSpace, std::uint64_t code);

  // A record exactly as stored in a report document: the names are kept, not recomputed.
  static TerminationReason stored(std::uint32_t nameSpace, std::uint64_t code,
                                  std::string namespaceName, std::optional<std::string> codeName);

  // The reason carried by the exception codes of a corpse, or absent.
  static std::optional<TerminationReason> decode(std::span<const std::uint64_t> codes);
  // True when there are at least two codes and the first is 10.
  static bool isCorpseLayout(std::span<const std::uint64_t> codes);

  // `namespace` is a keyword in C++, hence the trailing underscore.
  std::uint32_t namespace_() const { return nameSpace_; }
  std::uint64_t code() const { return code_; }
  const std::string& namespaceName() const { return namespaceName_; }
  const std::optional<std::string>& codeName() const { return codeName_; }

  // "JETSAM per-process-limit", "SANDBOX 0x1", "namespace 0x25 0x0".
  std::string name() const;
  // The signal that a reason of this kind amounts to, when it implies one.
  std::optional<std::string> signalName() const;

  friend bool operator==(const TerminationReason&, const TerminationReason&) = default;

 private:
  TerminationReason(std::uint32_t nameSpace, std::uint64_t code, std::string namespaceName,
                    std::optional<std::string> codeName);

  std::uint32_t nameSpace_;
  std::uint64_t code_;
  std::string namespaceName_;
  std::optional<std::string> codeName_;
};

}  // namespace talvenor
