#pragma once

#include <string>
#include <string_view>

namespace talvenor {

// Decodes bytes as UTF-8 with repair: every maximal ill-formed subpart becomes one
// U+FFFD, as the Unicode standard recommends. Never fails; well-formed input comes
// back unchanged.
std::string repairUtf8(std::string_view bytes);

// True when the bytes are well-formed UTF-8.
bool isValidUtf8(std::string_view bytes);

}  // namespace talvenor
