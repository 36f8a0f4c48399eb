#pragma once

// Which stored reports `list` shows: by capture time, program, process id and signal. The
// command line's texts are read here, each to a value or to absent for text of no such form,
// so that the command line can refuse it with a message of its own.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "talvenor/report.h"

namespace talvenor::cli {

// A program as the command line names it: by the executable's name (the application's
// executable, or the last component of the process's executable path), or, for a text with
// a '/', by the executable's path, relative to the working directory or not, with or without
// its symbolic links resolved.
class ProgramName {
 public:
  explicit ProgramName(std::string text);

  bool matches(const TalvenorReport& report) const;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  // For a path: the forms an executable path of a report is compared with.
  std::vector<std::string> paths_;
};

// The reports a listing keeps; a member left absent keeps every report.
struct ReportFilter {
  // Captured at or after `since`, at or before `until`.
  std::optional<TalvenorReport::Timestamp> since;
  std::optional<TalvenorReport::Timestamp> until;
  std::optional<ProgramName> program;
  // The pid as the capture saw it, or the process's pid inside its own pid namespace.
  std::optional<std::int32_t> pid;
  // Linux's name of the signal that ended the process ("SIGSEGV"), as signalNamed gives
  // it; a report without a process record is matched by its reason's signal name.
  std::optional<std::string> signal;

  bool matches(const TalvenorReport& report) const;
};

// A time as a report's `capturedAt` is written ("2026-12-16T02:04:49Z"), or a duration
// before `now`: a whole number and its unit, s, m, h, d or w ("90s", "2h", "3d"). A time
// past the clock's range is its nearest end. Absent for text of neither form.
std::optional<TalvenorReport::Timestamp> timeBound(std::string_view text,
                                                   TalvenorReport::Timestamp now);

// A process id: a decimal number from 1 to 2^31 - 1. Absent for any other text.
std::optional<std::int32_t> processID(std::string_view text);

// Linux's name of the signal the text names, in either case, with or without "SIG"
// ("segv", "SIGSEGV", "RTMIN+3"), or by its number (1 to 64). Absent for any other text.
std::optional<std::string> signalNamed(std::string_view text);

// The program's name the report gives: the application's executable, else the last
// component of the process's executable path; absent when it gives neither.
std::optional<std::string> programName(const TalvenorReport& report);

}  // namespace talvenor::cli
