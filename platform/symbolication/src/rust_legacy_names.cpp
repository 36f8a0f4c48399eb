/*
 * Turns a legacy Rust symbol name into a readable path, or returns nothing when the name does not
 * have that exact form. demangleRustLegacy() first cuts the name into its length-prefixed elements
 * and checks the closing hash and any suffix, and only then decodes the elements one by one
 * through appendElement(). The hash is what tells these names from C++ ones, which share the "_ZN"
 * prefix. For example, "_ZN4core3fmt17h0123456789abcdefE" becomes "core::fmt".
 */
#include "talvenor/symbolication/rust_legacy_names.h"

#include <cstdint>
#include <vector>

namespace talvenor::symbolication {
namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Takes both cases, for the hash; the escapes in appendScalar() allow lowercase only.
bool isHexDigit(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool isIdentifierByte(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// The element rustc appends to every legacy name: "h" and 16 hex digits.
bool isHash(std::string_view element) {
  if (element.size() != 17 || element[0] != 'h') {
    return false;
  }
  for (const char c : element.substr(1)) {
    if (!isHexDigit(c)) {
      return false;
    }
  }
  return true;
}

// Expects a valid scalar value, which appendScalar() has checked. 0xE9 takes the two-byte form:
// 0xC0 | 3 and 0x80 | 0x29, giving C3 A9.
void appendUtf8(std::string& out, std::uint32_t scalar) {
  if (scalar < 0x80) {
    out += static_cast<char>(scalar);
  } else if (scalar < 0x800) {
    out += static_cast<char>(0xC0 | (scalar >> 6));
    out += static_cast<char>(0x80 | (scalar & 0x3F));
  } else if (scalar < 0x10000) {
    out += static_cast<char>(0xE0 | (scalar >> 12));
    out += static_cast<char>(0x80 | ((scalar >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (scalar & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (scalar >> 18));
    out += static_cast<char>(0x80 | ((scalar >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((scalar >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (scalar & 0x3F));
  }
}

// "$u7b$" and the like: a Unicode scalar value in lowercase hex, not a control character
// (rustc escapes only characters that identifiers and paths can hold).
bool appendScalar(std::string& out, std::string_view hex) {
  // Six digits are enough for 0x10FFFF, the highest scalar, and keep the sum below from
  // overflowing 32 bits.
  if (hex.empty() || hex.size() > 6) {
    return false;
  }
  std::uint32_t scalar = 0;
  for (const char c : hex) {
    if (!isDigit(c) && !(c >= 'a' && c <= 'f')) {
      return false;
    }
    // "7b" gives 7 * 16 + 11 = 123, which is '{'.
    scalar = scalar * 16 + static_cast<std::uint32_t>(isDigit(c) ? c - '0' : c - 'a' + 10);
  }
  const bool control = scalar < 0x20 || (scalar >= 0x7F && scalar < 0xA0);
  const bool surrogate = scalar >= 0xD800 && scalar <= 0xDFFF;
  // Surrogates are not scalar values and have no valid UTF-8 form.
  if (control || surrogate || scalar > 0x10FFFF) {
    return false;
  }
  appendUtf8(out, scalar);
  return true;
}

// One element, decoded onto `out`; false when it holds something rustc does not write.
bool appendElement(std::string& out, std::string_view element) {
  // On failure `out` may already hold part of the element, so the caller has to discard it.
  if (element.size() >= 2 && element[0] == '_' && element[1] == '$') {
    element.remove_prefix(1);  // "_$LT$": the underscore only keeps the name valid
  }
  std::size_t at = 0;
  while (at < element.size()) {
    const char c = element[at];
    if (c == '.') {
      // Two dots stand for a path separator inside an element, while a single one is kept. Pairs
      // are taken from the left, so "..." becomes "::.".
      if (at + 1 < element.size() && element[at + 1] == '.') {
        out += "::";
        at += 2;
      } else {
        out += '.';
        ++at;
      }
      continue;
    }
    if (c != '$') {
      if (!isIdentifierByte(c)) {
        return false;
      }
      out += c;
      ++at;
      continue;
    }
    const std::size_t end = element.find('$', at + 1);
    if (end == std::string_view::npos) {
      return false;
    }
    // The text between the two dollar signs: for "$LT$" at 0, `end` is 3 and the escape is "LT",
    // and reading goes on at 4.
    const std::string_view escape = element.substr(at + 1, end - at - 1);
    at = end + 1;
    static constexpr struct {
      std::string_view escape;
      char character;
    } kEscapes[] = {{"SP", '@'}, {"BP", '*'}, {"RF", '&'}, {"LT", '<'},
                    {"GT", '>'}, {"LP", '('}, {"RP", ')'}, {"C", ','}};
    bool decoded = false;
    for (const auto& known : kEscapes) {
      if (escape == known.escape) {
        out += known.character;
        decoded = true;
        break;
      }
    }
    // Names in the table come first; anything else must be "u" with at least one hex digit after
    // it.
    if (!decoded &&
        !(escape.size() > 1 && escape[0] == 'u' && appendScalar(out, escape.substr(1)))) {
      return false;
    }
  }
  return true;
}

// What may follow the name: ".llvm.1234", ".cold", ".constprop.0".
bool isSuffix(std::string_view suffix) {
  // A dot alone is not a suffix; something must follow it.
  if (suffix.size() < 2 || suffix[0] != '.') {
    return false;
  }
  for (const char c : suffix) {
    if (!isIdentifierByte(c) && c != '.' && c != '$') {
      return false;
    }
  }
  return true;
}

}  // namespace

std::optional<std::string> demangleRustLegacy(std::string_view mangled) {
  constexpr std::string_view kPrefix = "_ZN";
  if (mangled.substr(0, kPrefix.size()) != kPrefix) {
    return std::nullopt;
  }
  std::string_view rest = mangled.substr(kPrefix.size());
  std::vector<std::string_view> elements;
  // An 'E' ends the list only where a length would stand. One inside an element is passed over
  // with that element's bytes.
  while (!rest.empty() && rest[0] != 'E') {
    // A length without leading zeros, then that many bytes.
    if (rest[0] == '0') {
      return std::nullopt;
    }
    std::size_t length = 0;
    std::size_t digits = 0;
    while (digits < rest.size() && isDigit(rest[digits])) {
      length = length * 10 + static_cast<std::size_t>(rest[digits] - '0');
      // Checked at every digit, so a long run of digits is refused before `length` can overflow.
      if (length > rest.size()) {
        return std::nullopt;
      }
      ++digits;
    }
    // No digits means some other construct of C++ mangling, or a stray byte. The subtraction
    // cannot wrap, as `digits` never exceeds the size of `rest`.
    if (digits == 0 || length > rest.size() - digits) {
      return std::nullopt;
    }
    // From "4core3fmt", one digit and a length of 4 give "core" and leave "3fmt".
    elements.push_back(rest.substr(digits, length));
    rest.remove_prefix(digits + length);
  }
  // An empty `rest` means that the closing 'E' never came. Two elements are the least, since the
  // hash is not part of the result.
  if (rest.empty() || elements.size() < 2 || !isHash(elements.back())) {
    return std::nullopt;
  }
  const std::string_view suffix = rest.substr(1);
  if (!suffix.empty() && !isSuffix(suffix)) {
    return std::nullopt;
  }

  std::string demangled;
  // Stops before the last element, the hash.
  for (std::size_t i = 0; i + 1 < elements.size(); ++i) {
    if (i != 0) {
      demangled += "::";
    }
    if (!appendElement(demangled, elements[i])) {
      return std::nullopt;
    }
  }
  // An ".llvm." suffix is left out of the result; others are shown, as in "core::fmt (.cold)",
  // which keeps such a part distinct from the function itself.
  if (!suffix.empty() && suffix.substr(0, 6) != ".llvm.") {
    demangled += " (" + std::string(suffix) + ")";
  }
  return demangled;
}

}  // namespace talvenor::symbolication
