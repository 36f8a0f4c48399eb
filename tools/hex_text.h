#pragma once

// Addresses and other numbers as the text views show them: "0x10".

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string>

namespace talvenor::cli {

inline std::string hexText(std::uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%" PRIx64, value);
  return text;
}

}  // namespace talvenor::cli
