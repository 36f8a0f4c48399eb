#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace talvenor::detail {

// The JSON parser refuses a whole document over one well-formed number that it cannot hold:
// an integer outside [-2^63, 2^64 - 1] or a number whose value rounds beyond the double
// range. This returns a copy of `document` in which each such number (outside strings, and
// only where the whole token is a well-formed JSON number) is written as a double with an
// exponent: the nearest double to it, or, past the double range, the largest finite double
// of its sign. Having an exponent, the replacement still fails every integer field; every
// other byte is kept, so the parser still judges the rest of the document as strictly as
// before. Returns nullopt when the document holds no such number.
std::optional<std::string> withBigNumbersAsDoubles(std::string_view document);

}  // namespace talvenor::detail
