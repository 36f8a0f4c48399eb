#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>

namespace talvenor::live {

// The first 16 bytes of the GNU build-id note of a 64-bit little-endian ELF file, or
// absent when the file has none (or it is shorter than 16 bytes).
std::optional<std::array<std::uint8_t, 16>> elfBuildId(const std::filesystem::path& file);

}  // namespace talvenor::live
