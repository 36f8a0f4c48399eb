// An uncaught C++ exception end to end: a program ends in std::terminate under `talvenor
// run` (the crash handler and the ptrace supervisor) and in a core the kernel wrote, and
// the report's headline names the exception's type and what() text as the runtime itself
// printed them; a program that aborts with no exception to blame gets no such headline.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core_files.h"
#include "program_runner.h"
#include "project_paths.h"
#include "run_modes.h"
#include "run_reports.h"
#include "scoped_environment.h"
#include "talvenor/report.h"
#include "talvenor/report_json.h"
#include "temp_directory.h"

namespace talvenor {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::Optional;
using ::testing::StartsWith;

using test::kTalvenor;
using test::shellQuote;

const fs::path kSource = test::kSourceDir / "tests" / "tools" / "uncaught_exception.cpp";
const fs::path kProgram = test::kBinaryDir / "tests" / "uncaught_exception";
constexpr const char* kReportFolder = "group.org.talvenor.demo/CrashReports";
// Ends in a space so that a quoted type name can follow directly; a case without an exception must
// not show this text in its headline.
constexpr const char* kTerminated = "terminate called after throwing an instance of ";

// Returns an error text, empty on success. Both the run tests and the core test call it, and they
// share the one program at kProgram.
std::string buildProgram() {
  return test::buildProgramOnce(kProgram, {kSource}, [](const std::string& output) {
    return std::string(TALVENOR_CXX_COMPILER) + " -std=c++20 -g -O1 -pthread -o " +
           shellQuote(output) + " " + shellQuote(kSource.native());
  });
}

// No headline means that the mode aborts without an exception to blame; expectException then takes
// the opposite branch.
struct Case {
  const char* mode;  // the fixture's
  std::optional<std::string> headline;
};

// The type is the one thrown, not the base it is caught by: logic-derived expects
// app::config_error, not std::invalid_argument. An int has no what(), so its headline is a single
// line.
const Case kCases[] = {
    {"runtime-error", std::string(kTerminated) + "'std::runtime_error'\nwhat(): disk full"},
    {"int", std::string(kTerminated) + "'int'"},
    {"logic-derived", std::string(kTerminated) + "'app::config_error'\nwhat(): port 70000"},
    {"noexcept", std::string(kTerminated) + "'std::out_of_range'\nwhat(): index 7"},
    {"thread", std::string(kTerminated) + "'std::runtime_error'\nwhat(): worker failed"},
    {"rethrown", std::string(kTerminated) + "'std::range_error'\nwhat(): stored"},
    {"terminate", std::nullopt},
    {"abort-in-catch", std::nullopt},
};

// The report holds what the case expects: the C++ runtime's annotation first, making the
// headline, or none at all.
void expectException(const TalvenorReport& report, const Case& c) {
  if (!c.headline) {
    // Passes for a missing headline as well as for a different one. The shorter text matters:
    // std::terminate with nothing thrown makes libstdc++ print "terminate called without an active
    // exception", which kTerminated would not match.
    EXPECT_THAT(report.headline(), Not(Optional(HasSubstr("terminate called"))));
    return;
  }
  // Compares the whole text, line feed included: for mode int exactly kTerminated followed by
  // 'int', with nothing after it.
  EXPECT_EQ(report.headline(), c.headline);
  // Guards front() below, which is undefined on an empty list. A failure here leaves only this
  // function, so the caller's loop goes on to the next case.
  ASSERT_FALSE(report.annotations.empty());
  EXPECT_THAT(report.annotations.front().image, StartsWith("libstdc++.so.6"));
}

class UncaughtExceptionTest : public ::testing::TestWithParam<test::RunMode> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kTalvenor)) << kTalvenor << " is missing: build the project first";
    ASSERT_EQ(buildProgram(), "");
  }

  fs::path reportFolder() const { return temporary_.path() / "containers" / kReportFolder; }

  // Must stay declared before containers_, whose initializer reads this path; members are built in
  // declaration order.
  test::TemporaryDirectory temporary_;
  test::ScopedEnvironment containers_{"TALVENOR_CONTAINERS",
                                      (temporary_.path() / "containers").native()};
};

TEST_P(UncaughtExceptionTest, HeadlineNamesTheExceptionAndWhatItSays) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.mode);
    // All modes write into one folder within a test, so the entries present before the run are
    // what tells this run's report from earlier ones.
    const auto before = test::entriesOf(reportFolder());
    std::vector<std::string> command = test::talvenorRun(GetParam());
    command.push_back(kProgram.native());
    command.push_back(c.mode);
    const test::Outcome outcome = test::runProgram(command, temporary_.path());
    // The shell's convention for death by a signal: SIGABRT is 6 on Linux, so 134.
    EXPECT_EQ(outcome.status, 128 + SIGABRT) << outcome.err;
    // The runtime's own words are on the program's stderr.
    if (c.headline) {
      // Looks for the first line's opening only, because libstdc++ spaces its what() line
      // differently from the headline.
      EXPECT_THAT(outcome.err, HasSubstr(kTerminated));
    }
    const auto report = test::newReport(reportFolder(), before, outcome.err);
    ASSERT_TRUE(report.has_value());
    expectException(*report, c);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, UncaughtExceptionTest, test::kRunModes, test::runModeName);

TEST(UncaughtExceptionCoreTest, CoresGiveTheSameHeadline) {
  ASSERT_TRUE(fs::exists(kTalvenor)) << kTalvenor << " is missing: build the project first";
  std::string why;
  // Skips when core files cannot be had here, with the reason left in why; this comes before the
  // build so that a skipped test compiles nothing.
  if (!test::coreFileName(why)) {
    GTEST_SKIP() << why;
  }
  ASSERT_EQ(buildProgram(), "");
  const test::TemporaryDirectory temporary;
  const test::ScopedEnvironment containers("TALVENOR_CONTAINERS",
                                           (temporary.path() / "containers").native());
  const fs::path reports = temporary.path() / "containers" / kReportFolder;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.mode);
    // A folder for each mode keeps one case's core apart from the next one's.
    const fs::path folder = temporary.path() / c.mode;
    fs::create_directories(folder);
    int status = 0;
    // With exec the program replaces the shell, so the process that dumps core is the program
    // itself. The mode goes in unquoted, which holds while modes are plain letters and hyphens.
    const auto core = test::runForCore("exec " + shellQuote(kProgram.native()) + " " + c.mode,
                                       folder, why, &status);
    ASSERT_TRUE(core.has_value()) << why;
    EXPECT_EQ(status, 128 + SIGABRT);

    // Taken after the crash and before the capture, so that only what the capture adds is counted.
    const auto before = test::entriesOf(reports);
    const std::vector<std::string> capture = {kTalvenor.native(), "capture", "--core",
                                              core->native()};
    const test::Outcome captured = test::runProgram(capture, temporary.path());
    // Unlike a run, a capture does not pass on the crashed program's status: it ends with 0 once a
    // report is written.
    ASSERT_EQ(captured.status, 0) << captured.err;
    std::vector<fs::path> added;
    for (const fs::path& entry : test::entriesOf(reports)) {
      if (!before.contains(entry)) {
        added.push_back(entry);
      }
    }
    // Exactly one new entry is required, which also makes front() valid below.
    ASSERT_EQ(added.size(), 1U) << captured.out << captured.err;
    const auto report = decodeReport(test::readText(added.front()));
    ASSERT_TRUE(report.has_value());
    expectException(*report, c);
  }
}

}  // namespace
}  // namespace talvenor
