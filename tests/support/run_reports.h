#pragma once

// The reports a `talvenor run` left in a report folder, for the tests that run it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "program_runner.h"
#include "talvenor/report.h"
#include "talvenor/report_json.h"

namespace talvenor::test {

// The symbol names of a thread's frames, from the first frame on (inline chains whole).
inline std::vector<std::string> frameNames(const TalvenorReport::Thread& thread) {
  std::vector<std::string> names;
  for (const TalvenorReport::Frame& frame : thread.frames) {
    for (const TalvenorReport::Symbol& symbol : frame.symbols) {
      names.push_back(symbol.name);
    }
  }
  return names;
}

// Every entry of the folder; none when it is missing.
inline std::set<std::filesystem::path> entriesOf(const std::filesystem::path& folder) {
  std::set<std::filesystem::path> entries;
  std::error_code error;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    entries.insert(it->path());
  }
  return entries;
}

// What a run prints of a crash it reported: the report's path, then the crash in a line
// ending with the command that shows it; up to the crash's own text, which starts the
// line after these.
inline std::string crashReportLines(const std::filesystem::path& report) {
  return "talvenor: crash report " + report.native() + "\ntalvenor: ";
}

// The line that follows the report's path: "APP crashed: ...; see: talvenor show ID" (or
// "APP reported: ..." for a report the application asked for), without the "talvenor: " and the
// line feed; empty when the run printed no such line.
inline std::string crashLineOf(const std::string& err, const std::filesystem::path& report) {
  const std::string lead = crashReportLines(report);
  const std::size_t start = err.find(lead);
  if (start == std::string::npos) {
    return "";
  }
  const std::size_t from = start + lead.size();
  const std::size_t end = err.find('\n', from);
  const std::string line = err.substr(from, end == std::string::npos ? end : end - from);
  const std::string shown = "; see: talvenor show " + report.stem().native().substr(0, 8);
  const bool named =
      line.find(" crashed: ") != std::string::npos || line.find(" reported: ") != std::string::npos;
  return named && line.ends_with(shown) ? line : "";
}

// The one report a run added to the folder (an entry not among `before`), checked against
// the path the run printed on its standard error; absent, with a test failure, otherwise.
inline std::optional<TalvenorReport> newReport(const std::filesystem::path& folder,
                                               const std::set<std::filesystem::path>& before,
                                               const std::string& err) {
  std::vector<std::filesystem::path> added;
  for (const std::filesystem::path& entry : entriesOf(folder)) {
    if (!before.contains(entry)) {
      added.push_back(entry);
    }
  }
  if (added.size() != 1) {
    ADD_FAILURE() << added.size() << " new entries in the report folder; stderr: " << err;
    return std::nullopt;
  }
  EXPECT_EQ(added[0].extension(), ".json");
  EXPECT_NE(crashLineOf(err, added[0]), "") << err;
  const std::string document = readText(added[0]);
  auto report = decodeReport(document);
  EXPECT_TRUE(report.has_value()) << document;
  return report;
}

}  // namespace talvenor::test
