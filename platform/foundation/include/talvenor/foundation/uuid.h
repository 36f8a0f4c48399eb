#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace talvenor {

// A 128-bit universally unique identifier, held as its 16 bytes in stored order.
//
// Example:
//   UUID id = UUID::random();
//   std::string text = id.string();            // "E621E1F8-C36C-495A-93FC-0C247A3E6E5F"
//   std::optional<UUID> back = UUID::parse(text);
struct UUID {
  std::array<std::uint8_t, 16> bytes{};

  // A new random (version 4) UUID.
  static UUID random();

  // Parses the 36-character 8-4-4-4-12 hyphenated form, letters in either case.
  // Anything else, including surrounding white space or braces, gives an absent value.
  static std::optional<UUID> parse(std::string_view text);

  // The hyphenated form with upper-case letters.
  std::string string() const;
  // The hyphenated form with lower-case letters.
  std::string lowercaseString() const;

  friend bool operator==(const UUID&, const UUID&) = default;
  friend auto operator<=>(const UUID&, const UUID&) = default;
};

}  // namespace talvenor
