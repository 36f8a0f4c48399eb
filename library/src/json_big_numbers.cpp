#include "json_big_numbers.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <system_error>

namespace talvenor::detail {
namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// The bytes that end a bare token (a number or a literal): white space, the structural
// characters, and the quote that opens a string.
constexpr std::array<bool, 256> kEndsToken = [] {
  std::array<bool, 256> ends{};
  for (const char c : std::string_view(" \t\n\r{}[]:,\"")) {
    ends[static_cast<unsigned char>(c)] = true;
  }
  return ends;
}();

bool endsToken(char c) {
  return kEndsToken[static_cast<unsigned char>(c)];
}

std::size_t skipDigits(std::string_view text, std::size_t at) {
  while (at < text.size() && isDigit(text[at])) {
    ++at;
  }
  return at;
}

// The parts of a well-formed JSON number: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
struct Number {
  bool negative = false;
  std::string_view integer;
  std::string_view fraction;  // empty without a point, which needs a digit after it
  bool exponentNegative = false;
  std::string_view exponent;  // empty without an exponent

  bool integral() const { return fraction.empty() && exponent.empty(); }
};

std::optional<Number> parseNumber(std::string_view token) {
  Number number;
  std::size_t at = 0;
  if (at < token.size() && token[at] == '-') {
    number.negative = true;
    ++at;
  }
  std::size_t end = skipDigits(token, at);
  if (end == at || (token[at] == '0' && end - at > 1)) {
    return std::nullopt;
  }
  number.integer = token.substr(at, end - at);
  at = end;
  if (at < token.size() && token[at] == '.') {
    end = skipDigits(token, ++at);
    if (end == at) {
      return std::nullopt;
    }
    number.fraction = token.substr(at, end - at);
    at = end;
  }
  if (at < token.size() && (token[at] == 'e' || token[at] == 'E')) {
    ++at;
    if (at < token.size() && (token[at] == '+' || token[at] == '-')) {
      number.exponentNegative = token[at] == '-';
      ++at;
    }
    end = skipDigits(token, at);
    if (end == at) {
      return std::nullopt;
    }
    number.exponent = token.substr(at, end - at);
    at = end;
  }
  if (at != token.size()) {
    return std::nullopt;
  }
  return number;
}

// The power of ten of the number's leading digit, saturated far beyond the double range;
// nullopt for zero.
std::optional<std::int64_t> magnitude(const Number& number) {
  std::int64_t exponent = 0;
  for (const char c : number.exponent) {
    exponent = std::min<std::int64_t>(exponent * 10 + (c - '0'), 1'000'000'000);
  }
  if (number.exponentNegative) {
    exponent = -exponent;
  }
  if (number.integer != "0") {
    return static_cast<std::int64_t>(number.integer.size()) - 1 + exponent;
  }
  const std::size_t first = number.fraction.find_first_not_of('0');
  if (first == std::string_view::npos) {
    return std::nullopt;
  }
  return -static_cast<std::int64_t>(first) - 1 + exponent;
}

// The text to put in place of `token`, when it is a number the parser refuses for its size.
std::optional<std::string> replacementFor(std::string_view token) {
  const std::optional<Number> number = parseNumber(token);
  if (!number) {
    return std::nullopt;
  }
  const char* const first = token.data();
  const char* const last = first + token.size();
  if (number->integral()) {
    std::int64_t asSigned = 0;
    std::uint64_t asUnsigned = 0;
    const bool held =
        number->integer.size() < 19 ||
        (number->negative ? std::from_chars(first, last, asSigned).ec == std::errc{}
                          : std::from_chars(first, last, asUnsigned).ec == std::errc{});
    if (held) {
      return std::nullopt;
    }
  } else {
    // Well inside the double range, or rounding to zero, which the parser reads itself.
    const std::optional<std::int64_t> power = magnitude(*number);
    if (!power || *power < 300) {
      return std::nullopt;
    }
  }
  double value = 0;
  const std::from_chars_result result = std::from_chars(first, last, value);
  if (result.ec == std::errc::result_out_of_range) {
    // Integers and numbers from 10^300 on are never too near zero: this is past the range.
    value = number->negative ? std::numeric_limits<double>::lowest()
                             : std::numeric_limits<double>::max();
  } else if (result.ec != std::errc{} || result.ptr != last || !number->integral()) {
    return std::nullopt;
  }
  // The shortest text that reads back to the same double; scientific, so it has an exponent.
  char text[32];
  const std::to_chars_result written =
      std::to_chars(text, text + sizeof text, value, std::chars_format::scientific);
  return std::string(text, written.ptr);
}

// The index just past the closing quote of the string whose opening quote is at `open`,
// or the document's size when it is not closed.
std::size_t skipString(std::string_view document, std::size_t open) {
  std::size_t at = open + 1;
  while (true) {
    const std::size_t quote = document.find('"', at);
    if (quote == std::string_view::npos) {
      return document.size();
    }
    // Escaped by an odd run of backslashes before it.
    std::size_t backslashes = 0;
    while (quote - backslashes > open + 1 && document[quote - backslashes - 1] == '\\') {
      ++backslashes;
    }
    if (backslashes % 2 == 0) {
      return quote + 1;
    }
    at = quote + 1;
  }
}

}  // namespace

std::optional<std::string> withBigNumbersAsDoubles(std::string_view document) {
  std::string copy;
  std::size_t copied = 0;  // the document's bytes before this one are in `copy`
  bool replaced = false;
  std::size_t at = 0;
  while (at < document.size()) {
    const char c = document[at];
    if (c == '"') {
      at = skipString(document, at);
    } else if (endsToken(c)) {
      ++at;
    } else {
      const std::size_t start = at;
      while (at < document.size() && !endsToken(document[at])) {
        ++at;
      }
      if (std::optional<std::string> replacement =
              replacementFor(document.substr(start, at - start))) {
        if (!replaced) {
          copy.reserve(document.size() + 64);
        }
        copy.append(document.substr(copied, start - copied));
        copy.append(*replacement);
        copied = at;
        replaced = true;
      }
    }
  }
  if (!replaced) {
    return std::nullopt;
  }
  copy.append(document.substr(copied));
  return copy;
}

}  // namespace talvenor::detail
