// `talvenor run` of programs whose names and headers are foreign to what a capture expects:
// an executable whose file name holds a line feed (which /proc/PID/maps writes "\012"), a
// thread name with a line feed, and a program that rewrote its own program headers in
// memory. In both modes of the run.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "program_runner.h"
#include "project_paths.h"
#include "run_modes.h"
#include "run_reports.h"
#include "scoped_environment.h"
#include "talvenor/report.h"
#include "temp_directory.h"

namespace talvenor {
namespace {

namespace fs = std::filesystem;
using test::shellQuote;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Optional;

const fs::path kSource = test::kSourceDir / "tests" / "tools" / "foreign_names.c";
const fs::path kProgram = test::kBinaryDir / "tests" / "foreign_names";
constexpr const char* kReportFolder = "group.org.talvenor.demo/CrashReports";

class ForeignNamesTest : public ::testing::TestWithParam<test::RunMode> {
 protected:
  void SetUp() override {
    if (std::system("command -v cc >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "cc is not installed; the test program is compiled at test time";
    }
    ASSERT_EQ(test::buildProgramOnce(kProgram, {kSource},
                                     [](const std::string& output) {
                                       return "cc -g -O1 -fno-omit-frame-pointer -o " +
                                              shellQuote(output) + " " +
                                              shellQuote(kSource.native());
                                     }),
              "");
  }

  // Runs the program under `talvenor run` and reads the one report it wrote.
  std::optional<TalvenorReport> crash(const fs::path& program, const std::string& mode) {
    std::vector<std::string> command = test::talvenorRun(GetParam());
    command.push_back(program.native());
    command.push_back(mode);
    const fs::path folder = temporary_.path() / "containers" / kReportFolder;
    const std::set<fs::path> before = test::entriesOf(folder);
    outcome_ = test::runProgram(command, temporary_.path());
    EXPECT_EQ(outcome_.status, 128 + SIGSEGV) << outcome_.err;
    return test::newReport(folder, before, outcome_.err);
  }

  test::TemporaryDirectory temporary_;
  test::ScopedEnvironment containers_{"TALVENOR_CONTAINERS",
                                      (temporary_.path() / "containers").native()};
  test::Outcome outcome_;
};

TEST_P(ForeignNamesTest, AnExecutableWhoseNameHoldsALineFeedKeepsItsNames) {
  const fs::path program = temporary_.path() / "foreign\nnames";
  fs::copy_file(kProgram, program);
  const auto report = crash(program, "segv");
  ASSERT_TRUE(report.has_value());
  ASSERT_TRUE(report->process.has_value());
  EXPECT_THAT(report->process->executablePath, Optional(program.native()));
  EXPECT_THAT(report->images,
              Contains(::testing::Field(&TalvenorReport::Image::path, program.native())));
  for (const TalvenorReport::Image& image : report->images) {
    EXPECT_EQ(image.fileNotUsed, std::nullopt) << image.path;
  }
  EXPECT_THAT(test::frameNames(*report->crashedThread()), Contains("fault"));
  EXPECT_THAT(test::frameNames(*report->crashedThread()), Contains("main"));
  EXPECT_THAT(outcome_.err, ::testing::Not(HasSubstr("its frames have no names")));
}

TEST_P(ForeignNamesTest, AThreadNameWithALineFeedIsKeptWhole) {
  const auto report = crash(kProgram, "line-feed-name");
  ASSERT_TRUE(report.has_value());
  EXPECT_THAT(report->crashedThread()->name, Optional(std::string("line\nfeed")));
}

// The process says which file it runs: not the C library, whose headers name an
// interpreter too.
TEST_P(ForeignNamesTest, AProgramThatRewroteItsHeadersIsStillTheApplication) {
  const auto report = crash(kProgram, "rewrite-headers");
  ASSERT_TRUE(report.has_value());
  EXPECT_THAT(report->app.executable, Optional(std::string("foreign_names")));
  EXPECT_THAT(outcome_.err, HasSubstr("talvenor: foreign_names crashed: SIGSEGV"));
}

INSTANTIATE_TEST_SUITE_P(Modes, ForeignNamesTest, test::kRunModes, test::runModeName);

}  // namespace
}  // namespace talvenor
