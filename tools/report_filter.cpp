#include "report_filter.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <system_error>

namespace talvenor::cli {
namespace {

namespace fs = std::filesystem;
using Timestamp = TalvenorReport::Timestamp;

// The most signal numbers Linux has on x86_64 and aarch64.
constexpr std::int32_t kLastSignal = 64;

// The clock's range in whole seconds from the epoch.
constexpr std::int64_t kLatestSecond =
    std::chrono::duration_cast<std::chrono::seconds>(Timestamp::duration::max()).count();
constexpr std::int64_t kEarliestSecond =
    std::chrono::duration_cast<std::chrono::seconds>(Timestamp::duration::min()).count() + 1;

Timestamp atSecond(std::int64_t second) {
  if (second >= kLatestSecond) {
    return Timestamp::max();
  }
  if (second <= kEarliestSecond) {
    return Timestamp::min();
  }
  return Timestamp(std::chrono::seconds(second));
}

// The number `digits` holds, when it is nothing but decimal digits and fits.
template <typename Number>
std::optional<Number> decimal(std::string_view digits) {
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c));
      })) {
    return std::nullopt;
  }
  Number value{};
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) {
    return std::nullopt;
  }
  return value;
}

// "2026-12-16T02:04:49Z", as the report documents write a capture time.
std::optional<Timestamp> writtenTime(std::string_view text) {
  constexpr std::string_view kForm = "0000-00-00T00:00:00Z";
  if (text.size() != kForm.size()) {
    return std::nullopt;
  }
  for (std::size_t i = 0; i < kForm.size(); ++i) {
    const bool digit = std::isdigit(static_cast<unsigned char>(text[i])) != 0;
    if (kForm[i] == '0' ? !digit : text[i] != kForm[i]) {
      return std::nullopt;
    }
  }
  const auto field = [&](std::size_t at, std::size_t size) {
    return *decimal<int>(text.substr(at, size));
  };
  using namespace std::chrono;
  const year_month_day date{year(field(0, 4)), month(static_cast<unsigned>(field(5, 2))),
                            day(static_cast<unsigned>(field(8, 2)))};
  const int hours = field(11, 2);
  const int minutes = field(14, 2);
  const int seconds = field(17, 2);
  if (!date.ok() || hours > 23 || minutes > 59 || seconds > 59) {
    return std::nullopt;
  }
  // Years 0000 to 9999 are within 64-bit seconds; the clock's own range is narrower.
  const std::int64_t second = std::int64_t{sys_days(date).time_since_epoch().count()} * 86400 +
                              hours * 3600 + minutes * 60 + seconds;
  return atSecond(second);
}

// "90s", "2h", "3d": that long before `now`.
std::optional<Timestamp> durationAgo(std::string_view text, Timestamp now) {
  if (text.size() < 2) {
    return std::nullopt;
  }
  std::int64_t unit = 0;
  switch (text.back()) {
    case 's':
      unit = 1;
      break;
    case 'm':
      unit = 60;
      break;
    case 'h':
      unit = 3600;
      break;
    case 'd':
      unit = 86400;
      break;
    case 'w':
      unit = 7 * 86400;
      break;
    default:
      return std::nullopt;
  }
  const std::string_view digits = text.substr(0, text.size() - 1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c));
      })) {
    return std::nullopt;
  }
  const std::int64_t nowSecond =
      std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count();
  const auto count = decimal<std::uint64_t>(digits);
  // Longer ago than the clock reaches is its earliest time.
  if (!count ||
      *count > static_cast<std::uint64_t>(kLatestSecond) / static_cast<std::uint64_t>(unit)) {
    return Timestamp::min();
  }
  const std::int64_t back = static_cast<std::int64_t>(*count) * unit;
  if (nowSecond - kEarliestSecond <= back) {
    return Timestamp::min();
  }
  // Sub-second parts of now are kept: "90s" means ninety seconds before this moment.
  return now - std::chrono::seconds(back);
}

std::string upperCase(std::string_view text) {
  std::string upper(text);
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return upper;
}

// The report's signal name: the process record's, else the reason's.
std::optional<std::string> signalOf(const TalvenorReport& report) {
  if (report.process && report.process->signal) {
    return report.process->signal->name;
  }
  return report.reason.signalName;
}

}  // namespace

ProgramName::ProgramName(std::string text) : text_(std::move(text)) {
  if (text_.find('/') == std::string::npos) {
    return;
  }
  std::error_code error;
  const fs::path absolute = fs::absolute(text_, error);
  if (!error) {
    paths_.push_back(absolute.lexically_normal().native());
  }
  // Capture paths are the kernel's, with links resolved.
  const fs::path resolved = fs::weakly_canonical(text_, error);
  if (!error) {
    paths_.push_back(resolved.native());
  }
  paths_.push_back(fs::path(text_).lexically_normal().native());
}

bool ProgramName::matches(const TalvenorReport& report) const {
  const auto& executablePath =
      report.process ? report.process->executablePath : std::optional<std::string>();
  if (paths_.empty()) {
    return (report.app.executable && *report.app.executable == text_) ||
           (executablePath && fs::path(*executablePath).filename().native() == text_);
  }
  if (!executablePath) {
    return false;
  }
  const std::string path = fs::path(*executablePath).lexically_normal().native();
  return std::find(paths_.begin(), paths_.end(), path) != paths_.end();
}

bool ReportFilter::matches(const TalvenorReport& report) const {
  if ((since && report.capturedAt < *since) || (until && report.capturedAt > *until)) {
    return false;
  }
  if (program && !program->matches(report)) {
    return false;
  }
  if (pid && (!report.process || (report.process->pid != *pid &&
                                  report.process->namespacePid != std::optional(*pid)))) {
    return false;
  }
  return !signal || signalOf(report) == signal;
}

std::optional<Timestamp> timeBound(std::string_view text, Timestamp now) {
  if (const auto time = writtenTime(text)) {
    return time;
  }
  return durationAgo(text, now);
}

std::optional<std::int32_t> processID(std::string_view text) {
  const auto pid = decimal<std::int32_t>(text);
  if (!pid || *pid < 1) {
    return std::nullopt;
  }
  return pid;
}

std::optional<std::string> signalNamed(std::string_view text) {
  if (const auto number = decimal<std::int32_t>(text)) {
    if (*number < 1 || *number > kLastSignal) {
      return std::nullopt;
    }
    return TalvenorReport::linuxSignalName(*number);
  }
  std::string name = upperCase(text);
  if (!name.starts_with("SIG")) {
    name = "SIG" + name;
  }
  for (std::int32_t number = 1; number <= kLastSignal; ++number) {
    if (TalvenorReport::linuxSignalName(number) == name) {
      return name;
    }
  }
  return std::nullopt;
}

std::optional<std::string> programName(const TalvenorReport& report) {
  if (report.app.executable && !report.app.executable->empty()) {
    return report.app.executable;
  }
  if (report.process && report.process->executablePath) {
    std::string name = fs::path(*report.process->executablePath).filename().native();
    if (!name.empty()) {
      return name;
    }
  }
  return std::nullopt;
}

}  // namespace talvenor::cli
