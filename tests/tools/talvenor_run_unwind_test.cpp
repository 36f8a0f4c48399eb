// Whole stacks of live programs under `talvenor run`: threads are unwound through the C
// library (which keeps no frame pointers) by call-frame information, and past code that
// has none by its frame pointers.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "program_runner.h"
#include "project_paths.h"
#include "run_modes.h"
#include "scoped_environment.h"
#include "talvenor/corpse/image_layout.h"
#include "talvenor/report.h"
#include "talvenor/report_json.h"
#include "talvenor/symbolication/symbolizer.h"
#include "temp_directory.h"

namespace talvenor {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::Each;
using ::testing::EndsWith;
using ::testing::IsSupersetOf;
using ::testing::Optional;

using test::kBinaryDir;
using test::kTalvenor;
const fs::path kSources = test::kSourceDir / "tests" / "tools";
const fs::path kSource = kSources / "unwind_target.c";
const fs::path kNoCfiSource = kSources / "unwind_target_no_cfi.c";
const fs::path kTarget = kBinaryDir / "tests" / "unwind-target";

constexpr const char* kReportFolder = "group.org.talvenor.demo/CrashReports";

using test::shellQuote;

// Builds the program unless an up-to-date one exists. Returns an error text, empty on
// success.
std::string buildTarget() {
  return test::buildProgramOnce(kTarget, {kSource, kNoCfiSource}, [](const std::string& output) {
    // middle() gets frame pointers and no call-frame information at all: no unwind
    // tables, and no debug information, which would bring .debug_frame.
    const std::string object = shellQuote(output + ".o");
    return "cc -O1 -fno-asynchronous-unwind-tables -fno-unwind-tables "
           "-fno-omit-frame-pointer -c -o " +
           object + " " + shellQuote(kNoCfiSource.native()) + " && cc -g -O1 -pthread -o " +
           shellQuote(output) + " " + shellQuote(kSource.native()) + " " + object +
           "; status=$?; rm -f " + object + "; exit $status";
  });
}

using test::lineOf;

// The name of each frame's function (the containing one, not an inlined one), or "".
std::vector<std::string> functionsOf(const TalvenorReport::Thread& thread) {
  std::vector<std::string> names;
  for (const TalvenorReport::Frame& frame : thread.frames) {
    names.push_back(frame.symbols.empty() ? "" : frame.symbols.back().name);
  }
  return names;
}

// True when `names` holds `wanted` in this order, with anything between them.
bool inOrder(const std::vector<std::string>& names, const std::vector<std::string>& wanted) {
  auto next = names.begin();
  for (const std::string& name : wanted) {
    next = std::find(next, names.end(), name);
    if (next == names.end()) {
      return false;
    }
    ++next;
  }
  return true;
}

std::string described(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) {
    text += (name.empty() ? "?" : name) + " ";
  }
  return text;
}

class TalvenorRunUnwindTest : public ::testing::TestWithParam<test::RunMode> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kTalvenor)) << kTalvenor << " is missing: build the project first";
    if (std::system("command -v cc >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "cc is not installed; the program to unwind is compiled at test time";
    }
    ASSERT_EQ(buildTarget(), "");
  }

  // The report of one crashing run of the program with these arguments.
  std::optional<TalvenorReport> reportOf(const std::vector<std::string>& arguments) {
    std::vector<std::string> command = test::talvenorRun(GetParam());
    command.push_back(kTarget.native());
    command.insert(command.end(), arguments.begin(), arguments.end());
    const test::Outcome outcome = test::runProgram(command, temporary_.path());
    EXPECT_EQ(outcome.status, 128 + SIGABRT) << outcome.err;
    std::vector<fs::path> files;
    std::error_code error;
    for (fs::directory_iterator it(temporary_.path() / "containers" / kReportFolder, error), end;
         !error && it != end; it.increment(error)) {
      files.push_back(it->path());
    }
    if (files.size() != 1) {
      ADD_FAILURE() << files.size() << " reports; stderr: " << outcome.err;
      return std::nullopt;
    }
    const std::string document = test::readText(files[0]);
    auto report = decodeReport(document);
    EXPECT_TRUE(report.has_value()) << document;
    return report;
  }

  test::TemporaryDirectory temporary_;
  test::ScopedEnvironment containers_{"TALVENOR_CONTAINERS",
                                      (temporary_.path() / "containers").native()};
};

TEST_P(TalvenorRunUnwindTest, UnwindsThroughTheCLibraryAndPastCodeWithoutCallFrameInformation) {
  const auto report = reportOf({"no-cfi"});
  ASSERT_TRUE(report.has_value());
  const auto crashed = report->crashedThread();
  ASSERT_TRUE(crashed.has_value());
  const std::vector<std::string> names = functionsOf(*crashed);
  // abort() inside the C library, then leaf, inner (neither call-frame information nor a
  // frame pointer), middle (a frame pointer only), outer and main: not one left out.
  EXPECT_TRUE(inOrder(names, {"abort", "leaf", "inner", "middle", "outer", "main"}))
      << described(names);

  // leaf's call to abort() is its last instruction, so the return address is the first of
  // outer; the frame still names leaf, at the line of the call.
  const auto leaf = std::find(names.begin(), names.end(), "leaf");
  ASSERT_NE(leaf, names.end());
  const TalvenorReport::Symbol& symbol =
      crashed->frames[static_cast<std::size_t>(leaf - names.begin())].symbols.back();
  EXPECT_THAT(symbol.file, Optional(EndsWith("unwind_target.c")));
  EXPECT_EQ(symbol.line, lineOf(kSource, "abort();"));
  EXPECT_GT(symbol.offset, 0u) << "an offset counts from the return address";

  // main's return address lies in the inlined enter(): every entry's offset, the inlined
  // one's too, counts from the return address, one byte past the address looked up.
  const auto mainAt = std::find(names.begin(), names.end(), "main");
  ASSERT_NE(mainAt, names.end());
  const TalvenorReport::Frame& frame =
      crashed->frames[static_cast<std::size_t>(mainAt - names.begin())];
  ASSERT_EQ(frame.symbols.size(), 2u);
  EXPECT_EQ(frame.symbols[0].name, "enter");
  ASSERT_TRUE(frame.imageIndex.has_value());
  const TalvenorReport::Image& image =
      report->images.at(static_cast<std::size_t>(*frame.imageIndex));
  const auto layout = corpse::readImageLayout(kTarget);
  ASSERT_TRUE(layout.has_value());
  const auto lookedUp = symbolication::Symbolizer().symbolicate(
      {{kTarget, image.baseAddress, image.size, layout->linkAddress}}, {frame.address - 1});
  ASSERT_EQ(lookedUp[0].size(), 2u);
  for (std::size_t entry = 0; entry < 2; ++entry) {
    SCOPED_TRACE(frame.symbols[entry].name);
    EXPECT_EQ(frame.symbols[entry].offset, lookedUp[0][entry].symbolOffset + 1);
  }

  // A thread waiting in the C library reaches its own function; one waiting in code without
  // call-frame information too, and on to the C library's start of a thread.
  for (const TalvenorReport::Thread& thread : report->threads) {
    if (thread.name == "sleeper") {
      EXPECT_THAT(functionsOf(thread), Contains("sleeper")) << described(functionsOf(thread));
    }
    if (thread.name == "waiter") {
      EXPECT_TRUE(inOrder(functionsOf(thread), {"wait_without_cfi", "wait_in_code_without_cfi",
                                                "waiter", "start_thread"}))
          << described(functionsOf(thread));
    }
  }
  std::vector<std::optional<std::string>> threadNames;
  for (const TalvenorReport::Thread& thread : report->threads) {
    threadNames.push_back(thread.name);
  }
  EXPECT_THAT(threadNames, Contains(Optional(std::string("sleeper"))));
  EXPECT_THAT(threadNames, Contains(Optional(std::string("waiter"))));
}

TEST_P(TalvenorRunUnwindTest, DeepStacksEndAtTheFrameLimit) {
  const auto report = reportOf({"deep", "300", "3"});
  ASSERT_TRUE(report.has_value());
  std::size_t deep = 0;
  for (const TalvenorReport::Thread& thread : report->threads) {
    if (thread.name != "deep") {
      continue;
    }
    ++deep;
    const std::vector<std::string> names = functionsOf(thread);
    ASSERT_EQ(names.size(), 256u) << described(names);
    // Waiting in the C library, then nothing but the recursion.
    EXPECT_NE(names.front(), "recurse");
    EXPECT_THAT(std::vector<std::string>(names.end() - 250, names.end()), Each("recurse"))
        << described(names);
  }
  EXPECT_EQ(deep, 3u);
  const auto crashed = report->crashedThread();
  ASSERT_TRUE(crashed.has_value());
  EXPECT_THAT(functionsOf(*crashed), IsSupersetOf({"abort", "main"}));
}

INSTANTIATE_TEST_SUITE_P(Modes, TalvenorRunUnwindTest, test::kRunModes, test::runModeName);

}  // namespace
}  // namespace talvenor
