// Names later from a debuginfod server, after the crash: the report is stored at once with
// what the machine has, the program dies as it would, and the names the server gives are
// written into the report afterwards; a server that refuses or never answers costs the
// crash nothing, and is not asked again by the next crash.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "compiled_images.h"
#include "core_files.h"
#include "debuginfod_peers.h"
#include "program_runner.h"
#include "project_paths.h"
#include "run_reports.h"
#include "scoped_environment.h"
#include "talvenor/report_json.h"
#include "temp_directory.h"

namespace talvenor {
namespace {

namespace fs = std::filesystem;
using test::compiled::quote;

const fs::path kSource = test::kSourceDir / "tests" / "tools" / "late_names_program.c";
constexpr const char* kReportFolder = "group.org.talvenor.demo/CrashReports";

// The crashed thread's outermost names in the program, marked where they came later.
std::vector<std::string> programNames(const TalvenorReport& report, const fs::path& program) {
  std::vector<std::string> names;
  const auto crashed = report.crashedThread();
  for (const TalvenorReport::Frame& frame :
       crashed ? crashed->frames : decltype(crashed->frames){}) {
    if (frame.imageIndex &&
        report.images.at(static_cast<std::size_t>(*frame.imageIndex)).path == program.native()) {
      names.push_back(frame.symbols.empty()
                          ? ""
                          : frame.symbols.back().name +
                                (frame.symbols.back().addedLater ? " (later)" : ""));
    }
  }
  return names;
}

class LateNamesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"cc", "objcopy", "strip", "readelf"}) {
      if (!test::compiled::haveTool(tool)) {
        GTEST_SKIP() << tool << " is not installed; the test builds and strips a program";
      }
    }
    fs::create_directories(served_);
    const std::string full = (temporary_.path() / "late_names.full").native();
    const std::string command = "cc -g -O1 -fno-omit-frame-pointer -o " + quote(full) + " " +
                                quote(kSource.native()) + " && objcopy --only-keep-debug " +
                                quote(full) + " " + quote((served_ / "late_names.debug").native()) +
                                " && strip -o " + quote(program_.native()) + " " + quote(full);
    const auto built = test::compiled::run(command);
    ASSERT_TRUE(built.succeeded) << command << "\n" << built.output;
    const auto notes = test::compiled::run("readelf -n " + quote(program_.native()));
    std::smatch match;
    ASSERT_TRUE(std::regex_search(notes.output, match, std::regex("Build ID: ([0-9a-f]+)")));
    buildID_ = match[1].str();
    // Root's crashes ask a server only where the settings allow the network.
    test::writeText(config_, "network = true\ndebuginfod-deadline-seconds = 2\n");
  }

  fs::path store() const { return temporary_.path() / "containers" / kReportFolder; }

  // A crash under `talvenor run`, with DEBUGINFOD_URLS naming `server`: its report as stored
  // when `talvenor run` returned.
  std::optional<TalvenorReport> crash(const std::string& server) {
    const test::ScopedEnvironment urls("DEBUGINFOD_URLS", server);
    const std::set<fs::path> before = test::entriesOf(store());
    const test::Outcome outcome = test::runProgram(
        {test::kTalvenor.native(), "run", "--", program_.native()}, scratch_.path());
    EXPECT_EQ(outcome.status, 128 + SIGSEGV) << outcome.err;
    return test::newReport(store(), before, outcome.err);
  }

  // The report as stored now, once `ready` holds of it or the bound has passed.
  TalvenorReport awaited(const UUID& id, bool (*ready)(const TalvenorReport&)) const {
    const fs::path path = store() / (id.lowercaseString() + ".json");
    std::optional<TalvenorReport> report;
    for (int i = 0; i < 1500; ++i) {
      report = decodeReport(test::readText(path));
      if (report && ready(*report)) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(report.has_value());
    return *report;
  }

  test::TemporaryDirectory temporary_;
  test::TemporaryDirectory scratch_;
  fs::path served_ = temporary_.path() / "served";
  fs::path program_ = temporary_.path() / "late_names";
  fs::path config_ = temporary_.path() / "config.toml";
  std::string buildID_;
  test::ScopedEnvironment containers_{"TALVENOR_CONTAINERS",
                                      (temporary_.path() / "containers").native()};
  test::ScopedEnvironment configured_{"TALVENOR_CONFIG", config_.native()};
  // The client's cache and our record of failures are the test's own.
  test::ScopedEnvironment cache_{"DEBUGINFOD_CACHE_PATH", (temporary_.path() / "client").native()};
  test::ScopedEnvironment xdg_{"XDG_CACHE_HOME", (temporary_.path() / "cache").native()};
};

bool named(const TalvenorReport& report) {
  const auto crashed = report.crashedThread();
  return crashed && !crashed->frames.empty() && !crashed->frames.front().symbols.empty();
}

TEST_F(LateNamesTest, TheServersNamesArriveAfterTheCrash) {
  test::DebuginfodServer server(served_, temporary_.path(), buildID_);
  if (!server.unavailable().empty()) {
    GTEST_SKIP() << server.unavailable();
  }
  const auto report = crash(server.url());
  ASSERT_TRUE(report.has_value());
  const TalvenorReport later = awaited(report->id, named);
  std::vector<std::string> names = programNames(later, program_);
  names.resize(std::min<std::size_t>(names.size(), 3));
  EXPECT_THAT(names,
              ::testing::ElementsAre("crash_here (later)", "call_crash (later)", "main (later)"));
  const auto frame = later.crashedThread()->frames.front();
  EXPECT_THAT(frame.symbols.back().file.value_or(""), ::testing::EndsWith("late_names_program.c"));
  EXPECT_EQ(frame.offsetInImage, report->crashedThread()->frames.front().offsetInImage);
}

// coredump, as the kernel runs it, reads the machine's settings alone: the servers and the
// network's use must be allowed there.
TEST_F(LateNamesTest, CoredumpsReportsGetTheServersNamesToo) {
  const fs::path machine = "/etc/talvenor/config.toml";
  std::error_code error;
  if (::geteuid() != 0 || fs::exists(machine, error)) {
    GTEST_SKIP() << "needs root and no machine settings of its own at " << machine
                 << " (the test writes them)";
  }
  test::DebuginfodServer server(served_, temporary_.path(), buildID_);
  if (!server.unavailable().empty()) {
    GTEST_SKIP() << server.unavailable();
  }
  std::string why;
  const auto core = test::runForCore(quote(program_.native()), temporary_.path(), why);
  if (!core) {
    GTEST_SKIP() << why;
  }
  fs::create_directories(machine.parent_path());
  test::writeText(machine, "network = true\ndebuginfod-urls = \"" + server.url() +
                               "\"\ndebuginfod-deadline-seconds = 2\n");
  const std::string handler = quote(test::kTalvenor.native()) + " coredump 4194303 0 0 11 " +
                              std::to_string(std::time(nullptr)) +
                              " 18446744073709551615 late_names < " + quote(core->native());
  // Removed when the test ends: the look-up that follows the capture reads them too.
  struct Removed {
    fs::path path;
    ~Removed() {
      std::error_code ignored;
      fs::remove(path, ignored);
    }
  } removed{machine};
  const test::Outcome handled = test::runProgram({"sh", "-c", handler}, scratch_.path());
  ASSERT_EQ(handled.status, 0) << handled.err;
  const std::string lead = "talvenor: crash report ";
  const std::size_t at = handled.err.find(lead);
  ASSERT_NE(at, std::string::npos) << handled.err;
  const fs::path path =
      handled.err.substr(at + lead.size(), handled.err.find('\n', at) - at - lead.size());
  std::optional<TalvenorReport> report;
  for (int i = 0; i < 1500 && !(report && named(*report)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    report = decodeReport(test::readText(path));
  }
  ASSERT_TRUE(report && named(*report)) << "no names came";
  EXPECT_EQ(report->crashedThread()->frames.front().symbols.back().name, "crash_here");
}

// A server that refuses, and one that accepts and never answers: the report is stored at
// once without names, the look-up ends by its deadline, and the next crash asks no more.
TEST_F(LateNamesTest, AServerThatFailsCostsTheCrashNothingAndIsNotAskedAgain) {
  for (const bool silent : {false, true}) {
    SCOPED_TRACE(silent ? "silent" : "refusing");
    // A record of failures of each case's own: the look-ups of the one before may still be
    // writing theirs.
    const fs::path cache = temporary_.path() / (silent ? "cache-silent" : "cache-refusing");
    const test::ScopedEnvironment xdg("XDG_CACHE_HOME", cache.native());
    // And a client cache of its own: it keeps the "not found" of the one before.
    const test::ScopedEnvironment client("DEBUGINFOD_CACHE_PATH", (cache / "client").native());
    test::SilentListener listener(!silent);
    const auto first = crash(listener.url());
    ASSERT_TRUE(first.has_value());
    EXPECT_FALSE(named(*first));
    const fs::path failures = cache / "talvenor" / "debuginfod-failures";
    for (int i = 0; i < 1000 && test::readText(failures).find(buildID_) == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_THAT(test::readText(failures), ::testing::HasSubstr(buildID_))
        << "the look-up did not end within its deadline";
    // The listener takes the connection in its own time.
    for (int i = 0; i < 200 && listener.connections() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const int asked = listener.connections();
    EXPECT_GE(asked, 1);
    const auto second = crash(listener.url());
    ASSERT_TRUE(second.has_value());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(listener.connections(), asked) << "the second crash asked again";
  }
}

}  // namespace
}  // namespace talvenor
