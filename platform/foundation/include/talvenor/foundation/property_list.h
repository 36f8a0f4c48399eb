#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace talvenor {

// One value of a property list: text, integer, real, boolean, date, data, array or dictionary.
//
// Integers come as the reader hands them over: libplist keeps every integer as its 64-bit
// pattern without a sign, so a value up to INT64_MAX reads as `std::int64_t` and a larger one
// as `std::uint64_t` (a negative number written in the file therefore reads as its unsigned
// two's complement: -1 gives 18446744073709551615).
//
// Text is the bytes as stored in the file; it is not checked for well-formed UTF-8.
//
// Example:
//   std::optional<InfoDictionary> info = readPropertyList("/X/A.app/Contents/Info.plist");
//   std::optional<std::string> id = info ? textEntry(*info, "CFBundleIdentifier") : std::nullopt;
struct PropertyValue {
  using Array = std::vector<PropertyValue>;
  using Dictionary = std::map<std::string, PropertyValue>;
  using Data = std::vector<std::uint8_t>;
  // A point in time, to the microsecond, as property lists store dates.
  using Date = std::chrono::sys_time<std::chrono::microseconds>;

  std::variant<std::string, std::int64_t, std::uint64_t, double, bool, Date, Data, Array,
               Dictionary>
      value;

  // The text, when this value is text.
  std::optional<std::string> text() const;

  friend bool operator==(const PropertyValue&, const PropertyValue&) = default;
};

// A bundle's information dictionary: the root dictionary of its Info.plist.
using InfoDictionary = std::map<std::string, PropertyValue>;

// The entry under `key` when it is present and text; absent otherwise.
std::optional<std::string> textEntry(const InfoDictionary& dictionary, const std::string& key);

// The largest property-list file that is read; anything larger is refused.
inline constexpr std::uintmax_t maximumPropertyListBytes = 16 * 1024 * 1024;

// The deepest nesting of arrays and dictionaries accepted (the root counts as one level).
inline constexpr std::size_t maximumPropertyListDepth = 512;

// The most values (keys included) a list may hold. A binary list counts an object once for
// each reference to it, as it is copied for each when decoded.
inline constexpr std::uint64_t maximumPropertyListValues = 1 << 18;

// Decodes a property list, XML or binary, whose root is a dictionary. Input that is not a
// property list, exceeds one of the limits above, holds a NUL character in its text or has
// another kind of root gives an absent value. Never throws.
std::optional<InfoDictionary> decodePropertyList(std::string_view bytes);

// Reads a property-list file as `decodePropertyList` decodes it. A missing or unreadable file
// gives an absent value. Never throws.
std::optional<InfoDictionary> readPropertyList(const std::filesystem::path& file);

}  // namespace talvenor
