#pragma once

// What the submission's own small files (a report's ID.submission, the store's
// .submission-counts) share: how they are read and written, a JSON writer for their few
// forms, and their times as RFC 3339 text.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "talvenor/submission/submission_state.h"

namespace talvenor::submission::detail {

// The most bytes one of these files may hold.
inline constexpr std::size_t kMaximumStateBytes = std::size_t{1} << 20;

struct FileText {
  // Absent when there is no file or it could not be read; `missing` tells which.
  std::optional<std::string> text;
  bool missing = false;
};

// The whole of the regular file at `path`, at most `limit` bytes of it. The file is opened
// without following a symbolic link and without waiting (a FIFO in its place is refused at
// once); anything but a regular file, or a larger one, is refused, with the reason in `why`.
FileText readStateFile(const std::filesystem::path& path, std::string& why,
                       std::size_t limit = kMaximumStateBytes);

// Writes `bytes` at `path` atomically: a new file of mode 0600 in the same folder, flushed
// to disk and renamed over it. False with the reason in `why`.
bool writeStateFile(const std::filesystem::path& path, std::string_view bytes, std::string& why);

// A compact JSON document built member by member; the caller keeps the key order (ascending,
// as every document of the store has it). Strings are escaped as the report's are, slashes
// included, and text that is not UTF-8 is repaired.
class JsonText {
 public:
  void open();
  void close();
  void key(std::string_view name);
  void string(std::string_view value);
  void integer(std::int64_t value);
  void integer(std::uint64_t value);
  void time(Time value);

  const std::string& text() const { return text_; }

 private:
  void separate();

  std::string text_;
  bool first_ = true;
  bool afterKey_ = false;
};

// "2026-12-16T02:04:49Z": whole seconds, UTC.
std::string timeText(Time time);
// RFC 3339 text ("2026-12-16T02:04:49Z", a fraction and an offset such as "+02:00" taken
// too), or absent.
std::optional<Time> timeNamed(std::string_view text);

// The day of `time` as days since 1970-01-01, UTC.
std::int64_t dayOf(Time time);
// "2026-12-16" for a day of dayOf, and back.
std::string dayText(std::int64_t day);
std::optional<std::int64_t> dayNamed(std::string_view text);

}  // namespace talvenor::submission::detail
