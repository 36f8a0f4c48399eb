// The alternate signal stack every thread a program starts with pthread_create gets once the
// crash handler has started, in a program that links it and under the preload library: a
// stack overflow in a thread that never set itself up is reported, the program's threads
// see and give back what they would without the crash handler, a thread's own alternate
// stack stays its own, and the stacks of threads that ended are reused, not piled up.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "program_runner.h"
#include "project_paths.h"
#include "run_reports.h"
#include "scoped_environment.h"
#include "talvenor/report.h"
#include "temp_directory.h"

namespace talvenor {
namespace {

namespace fs = std::filesystem;

const fs::path kProgramSource = test::kSourceDir / "tests" / "tools" / "thread_stacks_program.c";
const fs::path kLinked = test::kBinaryDir / "tests" / "thread_stacks_program";
const fs::path kPlain = test::kBinaryDir / "tests" / "thread_stacks_program_plain";
const fs::path kPreload = test::kBinaryDir / "library" / "libtalvenor_preload.so";
const fs::path kHandler = test::kBinaryDir / "tools" / "talvenor-handler";
constexpr const char* kReportFolder = "group.org.talvenor.demo/CrashReports";

// The test program linking the crash handler, or plain.
std::string buildProgram(bool linked) {
  std::vector<fs::path> sources = {kProgramSource};
  if (linked) {
    sources.insert(sources.end(), test::kCrashHandlerSources.begin(),
                   test::kCrashHandlerSources.end());
  }
  return test::buildProgramOnce(
      linked ? kLinked : kPlain, sources, [&sources, linked](const std::string& output) {
        const fs::path library = test::kSourceDir / "library";
        std::string command = "cc -g -O1 -fno-omit-frame-pointer -pthread -Wno-infinite-recursion";
        if (linked) {
          command += " -DTHREAD_STACKS_LINKED -I" +
                     test::shellQuote((library / "include").native()) + " -I" +
                     test::shellQuote((library / "src").native()) + " -I" +
                     test::shellQuote(
                         (test::kSourceDir / "platform" / "crashhandler" / "include").native()) +
                     " -DTALVENOR_DEFAULT_LIBEXEC='\"/nonexistent\"'";
        }
        return command + " -o " + test::shellQuote(output) + test::shellQuoted(sources);
      });
}

// The two ways a program gets the crash handler.
struct Way {
  const char* name;
  bool preloaded;
};
constexpr Way kWays[] = {{"linked", false}, {"preloaded", true}};

class ThreadStacksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kHandler)) << kHandler << " is missing: build the project first";
    ASSERT_TRUE(fs::exists(kPreload)) << kPreload << " is missing: build the project first";
    if (std::system("command -v cc >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "cc is not installed; the test programs are compiled at test time";
    }
    ASSERT_EQ(buildProgram(true), "");
    ASSERT_EQ(buildProgram(false), "");
  }

  fs::path reportFolder() const { return temporary_.path() / "containers" / kReportFolder; }

  test::Outcome run(const Way& way, const std::string& mode) const {
    if (way.preloaded) {
      return test::runProgram({"env", "LD_PRELOAD=" + kPreload.native(), kPlain.native(), mode},
                              temporary_.path());
    }
    return test::runProgram({kLinked.native(), mode}, temporary_.path());
  }

  test::TemporaryDirectory temporary_;
  test::ScopedEnvironment containers_{"TALVENOR_CONTAINERS",
                                      (temporary_.path() / "containers").native()};
  test::ScopedEnvironment handler_{"TALVENOR_HANDLER", kHandler.native()};
  test::ScopedEnvironment extension_{"TALVENOR_EXTENSION",
                                     (test::kBinaryDir / "OrvelleCrashReporter.appex").native()};
};

TEST_F(ThreadStacksTest, AStackOverflowInAThreadThatNeverSetItselfUpIsReported) {
  for (const Way& way : kWays) {
    SCOPED_TRACE(way.name);
    const std::set<fs::path> before = test::entriesOf(reportFolder());
    const test::Outcome outcome = run(way, "overflow");
    EXPECT_EQ(outcome.status, 128 + SIGSEGV) << outcome.err;
    const auto report = test::newReport(reportFolder(), before, outcome.err);
    ASSERT_TRUE(report.has_value());
    const auto crashed = report->crashedThread();
    ASSERT_TRUE(crashed.has_value());
    const std::vector<std::string> functions = test::frameNames(*crashed);
    ASSERT_GE(functions.size(), 2u);
    EXPECT_EQ(functions[0], "overflow");
    EXPECT_EQ(functions[1], "overflow");
    // The main thread waits for it, elsewhere.
    bool mainWaits = false;
    for (const TalvenorReport::Thread& thread : report->threads) {
      mainWaits = mainWaits || (!thread.isCrashed && testing::Value(test::frameNames(thread),
                                                                    testing::Contains("main")));
    }
    EXPECT_TRUE(mainWaits);
  }
}

// Return values, pthread_exit's value, errno on both sides, the C library's refusal and a
// stack of the program's own, compared with the same program alone.
TEST_F(ThreadStacksTest, ThreadsSeeAndGiveBackWhatTheyWouldWithout) {
  const test::Outcome alone = test::runProgram({kPlain.native(), "facts"}, temporary_.path());
  ASSERT_EQ(alone.status, 0) << alone.err;
  ASSERT_THAT(alone.out, testing::EndsWith("on-own-stack 1\nprotected 0\n"));
  std::string expected = alone.out;
  expected.replace(expected.rfind("protected 0"), 11, "protected 1");
  for (const Way& way : kWays) {
    SCOPED_TRACE(way.name);
    const test::Outcome outcome = run(way, "facts");
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.out, expected);
  }
}

// With no address space left for a stack, the thread starts as it would without the crash
// handler, unprotected.
TEST_F(ThreadStacksTest, AStackThatCannotBeHadCostsOnlyTheProtection) {
  for (const Way& way : kWays) {
    SCOPED_TRACE(way.name);
    const test::Outcome outcome = run(way, "no-room");
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.out, "created 0\nprotected 0\n");
  }
}

TEST_F(ThreadStacksTest, AThreadsOwnAlternateStackStaysItsOwn) {
  for (const Way& way : kWays) {
    SCOPED_TRACE(way.name);
    const test::Outcome outcome = run(way, "own-stack");
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.out, "kept 1\nnext 1\n");
  }
}

// 3,000 threads in rounds of 50, ending each way a thread can: after the first round the
// process maps no more than it did then (a stack that was not handed back, or a pool without
// bound, would add two mappings a thread).
TEST_F(ThreadStacksTest, ManyThreadsReuseAFewStacks) {
  for (const Way& way : kWays) {
    SCOPED_TRACE(way.name);
    const test::Outcome outcome = run(way, "many");
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    std::istringstream lines(outcome.out);
    std::vector<long> counts;
    for (std::string word; lines >> word;) {
      long count = 0;
      lines >> count;
      counts.push_back(count);
    }
    ASSERT_EQ(counts.size(), 2u) << outcome.out;
    EXPECT_LE(counts[1], counts[0] + 24) << outcome.out;
  }
}

// Threads started before the crash handler, or in a program where it could not start, are
// left as they are.
TEST_F(ThreadStacksTest, NothingChangesBeforeTheStartOrWithoutIt) {
  const test::Outcome started =
      test::runProgram({kLinked.native(), "before-start"}, temporary_.path());
  EXPECT_EQ(started.status, 0) << started.err;
  EXPECT_EQ(started.out, "before 0\nafter 1\n");
  const test::ScopedEnvironment missing("TALVENOR_HANDLER", "/nonexistent/talvenor-handler");
  const test::Outcome unstarted =
      test::runProgram({kLinked.native(), "before-start"}, temporary_.path());
  EXPECT_EQ(unstarted.status, 0) << unstarted.err;
  EXPECT_EQ(unstarted.out, "before 0\nafter 0\n");
}

}  // namespace
}  // namespace talvenor
