#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace talvenor::corpse::detail {

// Decodes standard base64 (RFC 4648 alphabet, "+" and "/") with its padding required:
// the text's length is a multiple of 4, "=" appears only as the last one or two
// characters, and the unused bits before the padding are zero, so every byte string has
// exactly one accepted encoding. No white space, no line breaks, no URL alphabet.
// The decoded bytes, or a one-line description of the first fault.
std::variant<std::vector<std::byte>, std::string> decodeBase64(std::string_view text);

}  // namespace talvenor::corpse::detail
