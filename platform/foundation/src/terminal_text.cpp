#include "talvenor/foundation/terminal_text.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>

namespace talvenor {
namespace {

struct Decoded {
  char32_t character;
  std::size_t length;
};

bool inRange(unsigned char byte, unsigned char low, unsigned char high) {
  return byte >= low && byte <= high;
}

// The well-formed UTF-8 sequence at the start of `text` (the Unicode standard's table of
// well-formed byte sequences: no overlong forms, no surrogates, nothing past U+10FFFF), or
// absent when its first byte starts none.
std::optional<Decoded> decodeOne(std::string_view text) {
  const auto byte = [&](std::size_t index) { return static_cast<unsigned char>(text[index]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) {
    return Decoded{lead, 1};
  }
  std::size_t length = 0;
  unsigned char secondLow = 0x80;
  unsigned char secondHigh = 0xBF;
  if (inRange(lead, 0xC2, 0xDF)) {
    length = 2;
  } else if (inRange(lead, 0xE0, 0xEF)) {
    length = 3;
    secondLow = lead == 0xE0 ? 0xA0 : 0x80;
    secondHigh = lead == 0xED ? 0x9F : 0xBF;
  } else if (inRange(lead, 0xF0, 0xF4)) {
    length = 4;
    secondLow = lead == 0xF0 ? 0x90 : 0x80;
    secondHigh = lead == 0xF4 ? 0x8F : 0xBF;
  } else {
    return std::nullopt;
  }
  if (text.size() < length || !inRange(byte(1), secondLow, secondHigh)) {
    return std::nullopt;
  }
  char32_t character = lead & (0x7F >> length);
  character = (character << 6) | (byte(1) & 0x3F);
  for (std::size_t index = 2; index < length; ++index) {
    if (!inRange(byte(index), 0x80, 0xBF)) {
      return std::nullopt;
    }
    character = (character << 6) | (byte(index) & 0x3F);
  }
  return Decoded{character, length};
}

// Plain printable ASCII needs no look at each character; most text is that.
bool isPlainAscii(std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7F) {
      return false;
    }
  }
  return true;
}

void appendFormatted(std::string& out, const char* format, unsigned value) {
  char text[16];
  const int size = std::snprintf(text, sizeof text, format, value);
  if (size > 0) {
    out.append(text, static_cast<std::size_t>(size));
  }
}

}  // namespace

bool isTerminalControl(char32_t character) {
  return character < 0x20 ||                              // C0
         (character >= 0x7F && character <= 0x9F) ||      // DEL and C1
         character == 0x061C ||                           // Arabic letter mark
         character == 0x200E || character == 0x200F ||    // left-to-right and right-to-left marks
         (character >= 0x2028 && character <= 0x202E) ||  // separators, embeddings, overrides
         (character >= 0x2066 && character <= 0x2069);    // isolates
}

std::string terminalText(std::string_view text) {
  if (isPlainAscii(text)) {
    return std::string(text);
  }
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const auto decoded = decodeOne(text);
    if (!decoded) {
      appendFormatted(out, "<0x%02X>", static_cast<unsigned char>(text.front()));
      text.remove_prefix(1);
      continue;
    }
    if (isTerminalControl(decoded->character)) {
      appendFormatted(out, "<U+%04X>", static_cast<unsigned>(decoded->character));
    } else {
      out.append(text.substr(0, decoded->length));
    }
    text.remove_prefix(decoded->length);
  }
  return out;
}

std::string terminalJson(std::string_view document) {
  std::string out;
  out.reserve(document.size());
  while (!document.empty()) {
    const auto byte = static_cast<unsigned char>(document.front());
    if (byte < 0x7F) {
      // Copied up to the next byte that may start a control; most of a document is ASCII.
      std::size_t run = 1;
      while (run < document.size() && static_cast<unsigned char>(document[run]) < 0x7F) {
        ++run;
      }
      out.append(document.substr(0, run));
      document.remove_prefix(run);
      continue;
    }
    const auto decoded = decodeOne(document);
    const std::size_t length = decoded ? decoded->length : 1;
    if (decoded && isTerminalControl(decoded->character)) {
      appendFormatted(out, "\\u%04x", static_cast<unsigned>(decoded->character));
    } else {
      out.append(document.substr(0, length));
    }
    document.remove_prefix(length);
  }
  return out;
}

}  // namespace talvenor
