#include "state_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <limits>
#include <system_error>

#include "talvenor/foundation/folder.h"
#include "talvenor/utf8.h"

namespace talvenor::submission::detail {
namespace {

namespace chrono = std::chrono;

std::string errorText(int error) {
  return std::generic_category().message(error);
}

class OpenFile {
 public:
  explicit OpenFile(int fd) : fd_(fd) {}
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Exactly `count` decimal digits of `text` at `at`.
std::optional<int> digits(std::string_view text, std::size_t at, std::size_t count) {
  if (at + count > text.size()) {
    return std::nullopt;
  }
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') {
      return std::nullopt;
    }
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// "YYYY-MM-DD" at the start of `text`.
std::optional<chrono::sys_days> dateAt(std::string_view text) {
  const auto year = digits(text, 0, 4);
  const auto month = digits(text, 5, 2);
  const auto day = digits(text, 8, 2);
  if (!year || !month || !day || text[4] != '-' || text[7] != '-') {
    return std::nullopt;
  }
  const chrono::year_month_day date{chrono::year(*year),
                                    chrono::month(static_cast<unsigned>(*month)),
                                    chrono::day(static_cast<unsigned>(*day))};
  if (!date.ok()) {
    return std::nullopt;
  }
  return chrono::sys_days(date);
}

// Seconds since 1970 as a Time, when the clock can hold them.
std::optional<Time> timeOfSeconds(std::int64_t seconds, chrono::nanoseconds fraction) {
  const auto earliest = chrono::ceil<chrono::seconds>(Time::min().time_since_epoch()).count();
  const auto latest = chrono::floor<chrono::seconds>(Time::max().time_since_epoch()).count();
  if (seconds < earliest + 1 || seconds > latest - 1) {
    return std::nullopt;
  }
  return Time(chrono::duration_cast<Time::duration>(chrono::seconds(seconds)) +
              chrono::duration_cast<Time::duration>(fraction));
}

}  // namespace

FileText readStateFile(const std::filesystem::path& path, std::string& why, std::size_t limit) {
  FileText result;
  if (path.native().find('\0') != std::string::npos) {
    why = "the path holds a NUL character";
    return result;
  }
  // Not through a link, which would let whoever made it choose the file read; not waiting
  // on a FIFO for a writer that may never come.
  OpenFile file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (file.get() < 0) {
    const int error = errno;
    if (error == ENOENT) {
      result.missing = true;
    } else {
      why = error == ELOOP ? "it is a symbolic link" : errorText(error);
    }
    return result;
  }
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) {
    why = errorText(errno);
    return result;
  }
  if (!S_ISREG(status.st_mode)) {
    why = "it is not a regular file";
    return result;
  }
  const std::string tooLarge = "it is larger than " + (limit % (std::size_t{1} << 20) == 0
                                                           ? std::to_string(limit >> 20) + " MiB"
                                                           : std::to_string(limit) + " bytes");
  if (status.st_size < 0 || static_cast<std::uintmax_t>(status.st_size) > limit) {
    why = tooLarge;
    return result;
  }
  // The size is only a guess: the buffer has a byte more than it says, and grows, up to one
  // byte past the limit, which tells a file that grew over it.
  std::string text(static_cast<std::size_t>(status.st_size) + 1, '\0');
  std::size_t filled = 0;
  for (;;) {
    if (filled == text.size()) {
      if (text.size() > limit) {
        break;
      }
      text.resize(std::min(limit + 1, 2 * text.size()));
    }
    const ssize_t count = ::read(file.get(), text.data() + filled, text.size() - filled);
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count < 0) {
      why = errorText(errno);
      return result;
    }
    if (count == 0) {
      break;
    }
    filled += static_cast<std::size_t>(count);
  }
  if (filled > limit) {
    why = tooLarge;
    return result;
  }
  text.resize(filled);
  result.text = std::move(text);
  return result;
}

bool writeStateFile(const std::filesystem::path& path, std::string_view bytes, std::string& why) {
  const std::filesystem::path parent = path.has_parent_path() ? path.parent_path() : ".";
  // The folder is walked as the report store walks it, so that a sender with more rights
  // than the store's owner is not led elsewhere by a link or a folder someone else controls.
  auto folder = files::Folder::open(parent);
  if (!folder) {
    why = "cannot open its folder: " + folder.error().message();
    return false;
  }
  if (const std::error_code error =
          folder.value().writeAtomically(path.filename().native(), bytes)) {
    why = error.message();
    return false;
  }
  return true;
}

void JsonText::separate() {
  if (!first_ && !afterKey_) {
    text_ += ',';
  }
  first_ = false;
  afterKey_ = false;
}

void JsonText::open() {
  separate();
  text_ += '{';
  first_ = true;
}

void JsonText::close() {
  text_ += '}';
  first_ = false;
}

void JsonText::key(std::string_view name) {
  string(name);
  text_ += ':';
  afterKey_ = true;
}

void JsonText::string(std::string_view value) {
  separate();
  const std::string repaired = isValidUtf8(value) ? std::string() : repairUtf8(value);
  const std::string_view text = repaired.empty() ? value : std::string_view(repaired);
  static constexpr char kHex[] = "0123456789abcdef";
  text_ += '"';
  for (const char c : text) {
    switch (c) {
      case '"':
        text_ += "\\\"";
        break;
      case '\\':
        text_ += "\\\\";
        break;
      case '/':
        text_ += "\\/";
        break;
      case '\b':
        text_ += "\\b";
        break;
      case '\f':
        text_ += "\\f";
        break;
      case '\n':
        text_ += "\\n";
        break;
      case '\r':
        text_ += "\\r";
        break;
      case '\t':
        text_ += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          text_ += "\\u00";
          text_ += kHex[static_cast<unsigned char>(c) >> 4];
          text_ += kHex[static_cast<unsigned char>(c) & 0xF];
        } else {
          text_ += c;
        }
    }
  }
  text_ += '"';
}

void JsonText::integer(std::int64_t value) {
  separate();
  std::array<char, 24> buffer{};
  const auto end = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value).ptr;
  text_.append(buffer.data(), end);
}

void JsonText::integer(std::uint64_t value) {
  separate();
  std::array<char, 24> buffer{};
  const auto end = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value).ptr;
  text_.append(buffer.data(), end);
}

void JsonText::time(Time value) {
  string(timeText(value));
}

std::string timeText(Time time) {
  const auto seconds = chrono::floor<chrono::seconds>(time);
  const auto day = chrono::floor<chrono::days>(seconds);
  const chrono::hh_mm_ss clock(seconds - day);
  std::array<char, 16> buffer{};
  const int length = std::snprintf(
      buffer.data(), buffer.size(), "T%02d:%02d:%02dZ", static_cast<int>(clock.hours().count()),
      static_cast<int>(clock.minutes().count()), static_cast<int>(clock.seconds().count()));
  return dayText(day.time_since_epoch().count()) +
         std::string(buffer.data(), static_cast<std::size_t>(length));
}

std::optional<Time> timeNamed(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS, then a fraction, then Z or an offset.
  const auto date = dateAt(text);
  if (!date || text.size() < 20 || (text[10] != 'T' && text[10] != 't')) {
    return std::nullopt;
  }
  const auto hour = digits(text, 11, 2);
  const auto minute = digits(text, 14, 2);
  const auto second = digits(text, 17, 2);
  if (!hour || !minute || !second || text[13] != ':' || text[16] != ':' || *hour > 23 ||
      *minute > 59 || *second > 59) {
    return std::nullopt;
  }
  std::size_t at = 19;
  chrono::nanoseconds fraction{0};
  if (text[at] == '.') {
    ++at;
    const std::size_t start = at;
    std::int64_t scale = 100'000'000;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      fraction += chrono::nanoseconds((text[at] - '0') * scale);
      scale /= 10;
      ++at;
    }
    if (at == start) {
      return std::nullopt;
    }
  }
  std::int64_t offset = 0;
  const std::string_view zone = text.substr(std::min(at, text.size()));
  if (zone == "Z" || zone == "z") {
    offset = 0;
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    const auto hours = digits(zone, 1, 2);
    const auto minutes = digits(zone, 4, 2);
    if (!hours || !minutes || *hours > 23 || *minutes > 59) {
      return std::nullopt;
    }
    offset = (*hours * 3600 + *minutes * 60) * (zone[0] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  const std::int64_t seconds = std::int64_t{date->time_since_epoch().count()} * 86'400 +
                               *hour * 3600 + *minute * 60 + *second - offset;
  return timeOfSeconds(seconds, fraction);
}

std::int64_t dayOf(Time time) {
  return chrono::floor<chrono::days>(time).time_since_epoch().count();
}

std::string dayText(std::int64_t day) {
  const chrono::year_month_day date{chrono::sys_days(chrono::days(day))};
  std::array<char, 32> buffer{};
  const int length =
      std::snprintf(buffer.data(), buffer.size(), "%04d-%02u-%02u", static_cast<int>(date.year()),
                    static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
  return std::string(buffer.data(), static_cast<std::size_t>(length));
}

std::optional<std::int64_t> dayNamed(std::string_view text) {
  if (text.size() != 10) {
    return std::nullopt;
  }
  const auto date = dateAt(text);
  if (!date) {
    return std::nullopt;
  }
  return date->time_since_epoch().count();
}

}  // namespace talvenor::submission::detail
