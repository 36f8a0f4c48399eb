#include "talvenor/report.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "talvenor/utf8.h"

namespace talvenor {
namespace {

// Build ids are as long as the linker makes them: 20 bytes for the usual hash, 16 for
// md5 and uuid ones; longer than this is no build id.
constexpr std::size_t kLongestBuildID = 64;

// A message reads as text when it is not empty and holds neither the replacement
// character nor a control character other than tab, line feed and carriage return.
bool readsAsText(std::string_view s) {
  // Validity comes first because the byte tests below rely on it: in valid UTF-8 a C2 is always a
  // lead byte followed by a byte from 80 to BF, so only the upper bound needs testing.
  if (s.empty() || !isValidUtf8(s)) {
    return false;
  }
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x20 && b != '\t' && b != '\n' && b != '\r') {
      return false;
    }
    if (b == 0x7F) {
      return false;
    }
    // U+0080 to U+009F are encoded as C2 80 to C2 9F.
    if (b == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      return false;
    }
    // U+FFFD is encoded as EF BF BD.
    if (b == 0xEF && s.substr(i, 3) == "\xEF\xBF\xBD") {
      return false;
    }
  }
  return true;
}

}  // namespace

// Containers are taken by value and moved in, so a caller that moves its arguments avoids copying
// them. formatVersion and process are not parameters; readReport assigns them afterwards.
TalvenorReport::TalvenorReport(UUID id_, Timestamp capturedAt_, App app_, Reason reason_,
                               std::vector<Image> images_, std::vector<Thread> threads_,
                               std::vector<Annotation> annotations_, std::optional<Crumbs> crumbs_,
                               double elapsedMilliseconds_,
                               std::optional<std::uint64_t> memoryFootprintBytes_)
    : id(id_),
      capturedAt(capturedAt_),
      app(std::move(app_)),
      reason(std::move(reason_)),
      images(std::move(images_)),
      threads(std::move(threads_)),
      annotations(std::move(annotations_)),
      crumbs(std::move(crumbs_)),
      elapsedMilliseconds(elapsedMilliseconds_),
      memoryFootprintBytes(memoryFootprintBytes_) {}

// The first flagged thread wins if several are flagged, and the caller gets a copy of it.
std::optional<TalvenorReport::Thread> TalvenorReport::crashedThread() const {
  for (const Thread& thread : threads) {
    if (thread.isCrashed) {
      return thread;
    }
  }
  return std::nullopt;
}

std::optional<std::string> TalvenorReport::executableBuildID() const {
  if (!process || !process->executablePath) {
    return std::nullopt;
  }
  for (const Image& image : images) {
    if (image.path == *process->executablePath) {
      return image.buildID;
    }
  }
  return std::nullopt;
}

// Stops at the first annotation with readable text, the same one headline() uses, but keeps its
// messages separate.
std::vector<std::string> TalvenorReport::headlineMessages() const {
  for (const Annotation& annotation : annotations) {
    if (auto readable = annotation.texts(); !readable.empty()) {
      return readable;
    }
  }
  return {};
}

std::optional<std::string> TalvenorReport::headline() const {
  for (const Annotation& annotation : annotations) {
    if (auto text = annotation.text()) {
      return text;
    }
  }
  return std::nullopt;
}

// Trailing slashes are dropped before the last component is taken, so "/usr/lib/" gives "lib". The
// loop keeps one character, so "//" ends as "/"; an empty path gives an empty name.
std::string TalvenorReport::Image::name() const {
  std::string_view p = path;
  while (p.size() > 1 && p.back() == '/') {
    p.remove_suffix(1);
  }
  if (p == "/") {
    return "/";
  }
  const auto slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

std::optional<std::string> TalvenorReport::Image::buildIDText(std::span<const std::uint8_t> bytes) {
  if (bytes.empty() || bytes.size() > kLongestBuildID) {
    return std::nullopt;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const std::uint8_t byte : bytes) {
    // High half first: byte 0x0A becomes "0a", keeping the leading zero so every byte takes two
    // digits.
    text += kHex[byte >> 4];
    text += kHex[byte & 0xF];
  }
  return text;
}

// Accepts just the form buildIDText writes: lowercase, an even count, 2 to 128 digits. Uppercase
// hex is refused.
bool TalvenorReport::Image::isBuildIDText(std::string_view text) {
  if (text.empty() || text.size() > kLongestBuildID * 2 || text.size() % 2 != 0) {
    return false;
  }
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::vector<std::string> TalvenorReport::Annotation::texts() const {
  std::vector<std::string> readable;
  // Pointers let the loop visit both messages without copying them, and fix the order: message
  // before message2.
  for (const auto* candidate : {&message, &message2}) {
    if (candidate->has_value() && readsAsText(**candidate)) {
      readable.push_back(**candidate);
    }
  }
  return readable;
}

std::optional<std::string> TalvenorReport::Annotation::text() const {
  const std::vector<std::string> readable = texts();
  if (readable.empty()) {
    return std::nullopt;
  }
  std::string joined = readable.front();
  for (std::size_t i = 1; i < readable.size(); ++i) {
    joined += '\n' + readable[i];
  }
  return joined;
}

}  // namespace talvenor
