// `talvenor run` end to end, under the crash handler and under the ptrace supervisor: a
// real program crashes, the report lands in the extension's folder with the faulting thread
// marked, and `talvenor run` exits as the program did.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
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
#include "talvenor/report_json.h"
#include "temp_directory.h"

namespace talvenor {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::Optional;
using ::testing::UnorderedElementsAre;

using test::kBinaryDir;
using test::kTalvenor;
const fs::path kCrasherSource = test::kSourceDir / "tests" / "tools" / "crasher.c";
// Built once and kept beside the test executables, so that each test process need not
// compile it again.
const fs::path kCrasher = kBinaryDir / "tests" / "crasher";

constexpr const char* kReportFolder = "group.org.talvenor.demo/CrashReports";
constexpr std::uint64_t kFaultAddress = 0x10;  // where the crasher's segv writes

using test::readText;
using test::runProgram;
using test::shellQuote;

// Builds the crasher unless an up-to-date one exists. Returns an error text, empty on
// success.
std::string buildCrasher() {
  return test::buildProgramOnce(kCrasher, {kCrasherSource}, [](const std::string& output) {
    return "cc -g -O1 -fno-omit-frame-pointer -pthread -o " + shellQuote(output) + " " +
           shellQuote(kCrasherSource.native());
  });
}

struct Outcome : test::Outcome {
  // The crasher's process id, from its first line.
  std::optional<std::uint64_t> pid;
};

std::optional<std::string> nameOf(const TalvenorReport::Frame& frame) {
  if (frame.symbols.empty()) {
    return std::nullopt;
  }
  return frame.symbols.back().name;
}

class TalvenorRunTest : public ::testing::TestWithParam<test::RunMode> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kTalvenor)) << kTalvenor << " is missing: build the project first";
    if (std::system("command -v cc >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "cc is not installed; the crashing test program is compiled at test time";
    }
    const std::string failure = buildCrasher();
    ASSERT_EQ(failure, "");
  }

  fs::path reportFolder() const { return temporary_.path() / "containers" / kReportFolder; }

  std::set<fs::path> reportFiles() const { return test::entriesOf(reportFolder()); }

  // Runs the crasher under `talvenor run` with the given arguments.
  Outcome runCrasher(const std::vector<std::string>& arguments) const {
    return run(kCrasher.native(), arguments);
  }

  // Runs a program under `talvenor run`, in the test's mode.
  Outcome run(const std::string& program, const std::vector<std::string>& arguments) const {
    std::vector<std::string> command = test::talvenorRun(GetParam());
    command.push_back(program);
    command.insert(command.end(), arguments.begin(), arguments.end());
    Outcome result{runProgram(command, temporary_.path()), std::nullopt};
    if (result.out.starts_with("pid ")) {
      result.pid = std::stoull(result.out.substr(4));
    }
    return result;
  }

  // The one report a run added, checked against the path the run printed; absent (with a
  // failure) otherwise.
  std::optional<TalvenorReport> newReport(const std::set<fs::path>& before,
                                          const Outcome& outcome) const {
    return test::newReport(reportFolder(), before, outcome.err);
  }

  test::TemporaryDirectory temporary_;
  test::ScopedEnvironment containers_{"TALVENOR_CONTAINERS",
                                      (temporary_.path() / "containers").native()};
};

TEST_P(TalvenorRunTest, ReportsEachCrashAndExitsWithItsSignal) {
  struct Case {
    const char* mode;
    int status;
    const char* exceptionName;
    const char* signalName;
    bool faultingThreadKnown;  // abort may be raised on whichever thread the C library picks
  };
  const Case cases[] = {
      {"segv", 128 + SIGSEGV, "EXC_BAD_ACCESS", "SIGSEGV", true},
      {"abort", 128 + SIGABRT, "EXC_CRASH", "SIGABRT", false},
      {"fpe", 128 + SIGFPE, "EXC_ARITHMETIC", "SIGFPE", true},
      {"ill", 128 + SIGILL, "EXC_BAD_INSTRUCTION", "SIGILL", true},
      // Signals a process sent are no hardware exceptions, whichever signal they are.
      {"raise-segv", 128 + SIGSEGV, "EXC_CRASH", "SIGSEGV", true},
      {"sent-segv", 128 + SIGSEGV, "EXC_CRASH", "SIGSEGV", false},
      {"raise-sys", 128 + SIGSYS, "EXC_CRASH", "SIGSYS", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    const std::set<fs::path> before = reportFiles();
    const Outcome outcome = runCrasher({c.mode});
    EXPECT_EQ(outcome.status, c.status) << outcome.err;
    ASSERT_TRUE(outcome.pid.has_value()) << outcome.out;
    const auto report = newReport(before, outcome);
    if (!report) {
      continue;
    }
    EXPECT_EQ(report->reason.exceptionName, c.exceptionName);
    EXPECT_THAT(report->reason.signalName, Optional(std::string(c.signalName)));
    EXPECT_THAT(report->app.executable, Optional(std::string("crasher")));

    std::vector<std::string> names;
    for (const TalvenorReport::Thread& thread : report->threads) {
      names.push_back(thread.name.value_or(""));
    }
    EXPECT_THAT(names, UnorderedElementsAre("crasher", "worker"));
    EXPECT_EQ(std::count_if(report->threads.begin(), report->threads.end(),
                            [](const TalvenorReport::Thread& t) { return t.isCrashed; }),
              1);
    const auto crashed = report->crashedThread();
    ASSERT_TRUE(crashed.has_value());
    if (c.faultingThreadKnown) {
      EXPECT_EQ(crashed->id, *outcome.pid);
      EXPECT_EQ(crashed->name, "crasher");
    }
    EXPECT_FALSE(crashed->frames.empty());
  }
}

TEST_P(TalvenorRunTest, PointsAtTheFaultingWriteInTheSource) {
  const Outcome outcome = runCrasher({"segv"});
  ASSERT_EQ(outcome.status, 128 + SIGSEGV) << outcome.err;
  const auto report = newReport({}, outcome);
  ASSERT_TRUE(report.has_value());
  EXPECT_THAT(report->reason.codes, ElementsAre(1u, kFaultAddress));

  const auto crashed = report->crashedThread();
  ASSERT_TRUE(crashed.has_value());
  ASSERT_FALSE(crashed->frames.empty());
  const TalvenorReport::Frame& top = crashed->frames[0];
  ASSERT_FALSE(top.symbols.empty());
  const TalvenorReport::Symbol& symbol = top.symbols.back();
  EXPECT_EQ(symbol.name, "crash_here");
  EXPECT_THAT(symbol.file, Optional(EndsWith("crasher.c")));
  EXPECT_THAT(symbol.line, Optional(testing::Gt(0)));
  // The stack goes on to the faulting function's caller, though crash_here is a leaf that
  // the compiler leaves without a frame record: its call-frame information says where its
  // return address lies.
  ASSERT_GE(crashed->frames.size(), 2u);
  EXPECT_EQ(nameOf(crashed->frames[1]), "main");

  // The run ends with the crash in a line.
  const std::set<fs::path> files = reportFiles();
  ASSERT_EQ(files.size(), 1u);
  const std::string line = test::crashLineOf(outcome.err, *files.begin());
  EXPECT_THAT(line, testing::StartsWith("crasher crashed: SIGSEGV"));
  EXPECT_THAT(line, HasSubstr(" in crash_here (crasher.c:"));
  EXPECT_THAT(outcome.err, EndsWith(line + "\n"));
}

// Only a fault the kernel raised has a fault address; a sent signal's siginfo holds the
// sender's pid where a fault's holds the address, and that is no address.
TEST_P(TalvenorRunTest, OnlyFaultsTheKernelRaisedHaveAFaultAddress) {
  const struct {
    const char* mode;
    std::vector<std::uint64_t> codes;
    std::uint64_t far;
  } cases[] = {
      {"segv", {1, kFaultAddress}, kFaultAddress},
      {"raise-segv", {std::uint64_t{11} << 24, 0}, 0},
      {"sent-segv", {std::uint64_t{11} << 24, 0}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    const std::set<fs::path> before = reportFiles();
    const Outcome outcome = runCrasher({c.mode});
    EXPECT_EQ(outcome.status, 128 + SIGSEGV) << outcome.err;
    const auto report = newReport(before, outcome);
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(report->reason.codes, c.codes);
    const auto crashed = report->crashedThread();
    ASSERT_TRUE(crashed.has_value());
    const auto far = crashed->registers.find("far");
    EXPECT_EQ(far == crashed->registers.end() ? 0 : far->second, c.far);
  }
}

TEST_P(TalvenorRunTest, PassesOnTheStatusOfProgramsThatDoNotCrash) {
  struct Case {
    std::vector<std::string> arguments;
    int status;
  };
  const Case cases[] = {
      {{"exit", "7"}, 7},
      {{"exit", "0"}, 0},
      // The program's own handler recovers from the fault: no crash, no report.
      {{"handled"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments[0] + (c.arguments.size() > 1 ? " " + c.arguments[1] : ""));
    const Outcome outcome = runCrasher(c.arguments);
    EXPECT_EQ(outcome.status, c.status) << outcome.err;
    EXPECT_THAT(outcome.err, Not(HasSubstr("crash report")));
    EXPECT_TRUE(reportFiles().empty());
  }
}

TEST_P(TalvenorRunTest, ReportsACrashedChildWhileTheParentExitsCleanly) {
  const Outcome outcome = runCrasher({"fork-segv"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  ASSERT_TRUE(outcome.pid.has_value()) << outcome.out;
  const auto report = newReport({}, outcome);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->reason.exceptionName, "EXC_BAD_ACCESS");
  EXPECT_THAT(report->reason.codes, ElementsAre(1u, kFaultAddress));
  const auto crashed = report->crashedThread();
  ASSERT_TRUE(crashed.has_value());
  EXPECT_NE(crashed->id, *outcome.pid);
  EXPECT_NE(crashed->id, 0u);
  // A forked child has only the thread that forked.
  EXPECT_EQ(report->threads.size(), 1u);
  ASSERT_FALSE(crashed->frames.empty());
  EXPECT_EQ(nameOf(crashed->frames[0]), "crash_here");
}

// A program a protected one runs is protected too: under the crash handler because the
// preload library goes with the environment across exec, under the supervisor because it
// follows every process.
TEST_P(TalvenorRunTest, ReportsCrashesOfProgramsTheProgramRuns) {
  const std::string crasher = shellQuote(kCrasher.native());
  const struct {
    const char* name;
    std::string script;
    int status;
  } cases[] = {
      {"exec", "exec " + crasher + " segv", 128 + SIGSEGV},
      {"fork and exec", crasher + " segv; exit 5", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::set<fs::path> before = reportFiles();
    const Outcome outcome = run("/bin/sh", {"-c", c.script});
    EXPECT_EQ(outcome.status, c.status) << outcome.err;
    const auto report = newReport(before, outcome);
    ASSERT_TRUE(report.has_value());
    EXPECT_THAT(report->app.executable, Optional(std::string("crasher")));
    EXPECT_EQ(report->reason.exceptionName, "EXC_BAD_ACCESS");
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, TalvenorRunTest, test::kRunModes, test::runModeName);

// A statically linked program cannot load the crash handler: `talvenor run` traces it
// without being asked.
TEST(TalvenorRunStaticTest, TracesStaticProgramsByThemselves) {
  ASSERT_TRUE(fs::exists(kTalvenor)) << kTalvenor << " is missing: build the project first";
  const fs::path program = kBinaryDir / "tests" / "crasher-static";
  const std::string failure =
      test::buildProgramOnce(program, {kCrasherSource}, [](const std::string& output) {
        return "cc -static -g -O1 -pthread -o " + shellQuote(output) + " " +
               shellQuote(kCrasherSource.native()) + " 2>/dev/null";
      });
  if (!failure.empty()) {
    GTEST_SKIP() << "no static C library to build a static program with";
  }
  const test::TemporaryDirectory temporary;
  const test::ScopedEnvironment containers("TALVENOR_CONTAINERS",
                                           (temporary.path() / "containers").native());
  const test::Outcome outcome =
      runProgram({kTalvenor.native(), "run", "--", program.native(), "segv"}, temporary.path());
  EXPECT_EQ(outcome.status, 128 + SIGSEGV) << outcome.err;
  const auto report =
      test::newReport(temporary.path() / "containers" / kReportFolder, {}, outcome.err);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->reason.exceptionName, "EXC_BAD_ACCESS");
}

}  // namespace
}  // namespace talvenor
