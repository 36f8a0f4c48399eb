// `talvenor run` of programs in namespaces of their own: a crashing program that is the init
// of a new pid namespace (as `unshare -p -f` makes it) is reported, with its pid both as the
// capture sees it and as its namespace numbers it, and ends as it would alone. It needs the
// right to make namespaces (root, as CI runs); without it, it skips.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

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
using test::shellQuote;

const fs::path kCrasherSource = test::kSourceDir / "tests" / "tools" / "crasher.c";
const fs::path kCrasher = test::kBinaryDir / "tests" / "crasher";
constexpr const char* kReportFolder = "group.org.talvenor.demo/CrashReports";

class PidNamespaceTest : public ::testing::TestWithParam<test::RunMode> {
 protected:
  void SetUp() override {
    if (std::system("command -v unshare >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "unshare (util-linux) is not installed";
    }
    const test::Outcome probe =
        test::runProgram({"unshare", "--pid", "--fork", "--mount-proc", "true"}, temporary_.path());
    if (probe.status != 0) {
      GTEST_SKIP() << "no pid namespace of its own here: " << probe.err;
    }
    ASSERT_EQ(test::buildProgramOnce(kCrasher, {kCrasherSource},
                                     [](const std::string& output) {
                                       return "cc -g -O1 -fno-omit-frame-pointer -pthread -o " +
                                              shellQuote(output) + " " +
                                              shellQuote(kCrasherSource.native());
                                     }),
              "");
  }

  fs::path reportFolder() const { return temporary_.path() / "containers" / kReportFolder; }

  test::TemporaryDirectory temporary_;
  test::ScopedEnvironment containers_{"TALVENOR_CONTAINERS",
                                      (temporary_.path() / "containers").native()};
};

// The kernel takes no signal its init has no handler for while the init is traced: a
// supervisor that delivers the crash and waits would see the fault come back for ever.
TEST_P(PidNamespaceTest, TheInitOfANewNamespaceIsReportedAndEndsAsItWouldAlone) {
  std::vector<std::string> command = {"timeout", "60"};
  for (const std::string& word : test::talvenorRun(GetParam())) {
    command.push_back(word);
  }
  for (const char* word : {"unshare", "--pid", "--fork", "--mount-proc"}) {
    command.emplace_back(word);
  }
  command.push_back(kCrasher.native());
  command.emplace_back("segv");
  const std::set<fs::path> before = test::entriesOf(reportFolder());
  const test::Outcome outcome = test::runProgram(command, temporary_.path());
  EXPECT_EQ(outcome.status, 128 + SIGSEGV) << "124 is timeout's: the run hung\n" << outcome.err;
  // unshare ends itself with its child's signal, sending it to itself: that is a report of
  // its own.
  std::vector<TalvenorReport> crasher;
  for (const fs::path& file : test::entriesOf(reportFolder())) {
    const auto report = before.contains(file) ? std::nullopt : decodeReport(test::readText(file));
    if (report && report->crashedThread() && report->crashedThread()->name == "crasher") {
      EXPECT_NE(test::crashLineOf(outcome.err, file), "") << outcome.err;
      crasher.push_back(*report);
    }
  }
  ASSERT_EQ(crasher.size(), 1u) << outcome.err;
  EXPECT_EQ(crasher[0].reason.signalName, "SIGSEGV");
  EXPECT_THAT(crasher[0].crashedThread()->frames, ::testing::Not(::testing::IsEmpty()));
  // Its pid as the capture sees it, and as its own namespace numbers it: 1, its init.
  ASSERT_TRUE(crasher[0].process.has_value());
  EXPECT_NE(crasher[0].process->pid, 1);
  EXPECT_EQ(crasher[0].process->namespacePid, 1);
}

INSTANTIATE_TEST_SUITE_P(RunModes, PidNamespaceTest, test::kRunModes, test::runModeName);

}  // namespace
}  // namespace talvenor
