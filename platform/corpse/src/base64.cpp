/*
 * Decodes base64 strictly, through a lookup table built at compile time. Length and padding are
 * settled first, so the main loop sees only data characters; it shifts six bits per character into
 * a group and flushes three bytes on each fourth one. A shorter last group is finished after the
 * loop.
 */
#include "base64.h"

#include <array>
#include <cstdint>

namespace talvenor::corpse::detail {
namespace {

// Lies outside 0 to 63, the values of the alphabet, so it cannot be mistaken for one.
constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 256> makeTable() {
  std::array<std::uint8_t, 256> table{};
  table.fill(kInvalid);
  constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return table;
}

constexpr std::array<std::uint8_t, 256> kTable = makeTable();

std::string at(std::size_t offset) {
  return " at offset " + std::to_string(offset);
}

}  // namespace

std::variant<std::vector<std::byte>, std::string> decodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) {
    return "invalid base64: length " + std::to_string(text.size()) +
           " is not a multiple of 4 (padding is required)";
  }
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') {
    // The length is a non-zero multiple of 4 here, so size - 2 is a valid index.
    padding = text[text.size() - 2] == '=' ? 2 : 1;
  }
  std::vector<std::byte> bytes;
  bytes.reserve(text.size() / 4 * 3);
  const std::size_t data = text.size() - padding;
  std::uint32_t group = 0;
  for (std::size_t i = 0; i < data; ++i) {
    const std::uint8_t value = kTable[static_cast<unsigned char>(text[i])];
    if (value == kInvalid) {
      return (text[i] == '=' ? std::string("invalid base64: padding") + at(i) + " before the end"
                             : std::string("invalid base64: unexpected character") + at(i));
    }
    // For "TWFu" the values 19, 22, 5 and 46 build up 0x4D616E, flushed as 4D, 61, 6E.
    group = (group << 6) | value;
    if (i % 4 == 3) {
      bytes.push_back(static_cast<std::byte>(group >> 16));
      bytes.push_back(static_cast<std::byte>(group >> 8));
      bytes.push_back(static_cast<std::byte>(group));
      group = 0;
    }
  }
  // The last group of 2 or 3 characters carries 1 or 2 bytes and bits that must be zero.
  if (padding == 2) {
    if ((group & 0xF) != 0) {
      return "invalid base64: non-zero bits before the padding" + at(data - 1);
    }
    // Two characters hold 12 bits: "TQ==" gives 0x4D0, whose upper 8 bits are the byte 4D.
    bytes.push_back(static_cast<std::byte>(group >> 4));
  } else if (padding == 1) {
    if ((group & 0x3) != 0) {
      return "invalid base64: non-zero bits before the padding" + at(data - 1);
    }
    // Three characters hold 18 bits: two bytes above the two zero bits.
    bytes.push_back(static_cast<std::byte>(group >> 10));
    bytes.push_back(static_cast<std::byte>(group >> 2));
  }
  return bytes;
}

}  // namespace talvenor::corpse::detail
