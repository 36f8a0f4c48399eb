#include "talvenor/orvelle/orvelle_crash_reporter.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fake_crashed_process.h"
#include "scoped_environment.h"
#include "talvenor/report_store.h"
#include "temp_directory.h"

namespace talvenor {
namespace {

namespace fs = std::filesystem;

PropertyValue text(std::string value) {
  return PropertyValue{std::move(value)};
}

std::vector<fs::path> filesUnder(const fs::path& root) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_directory()) {
      files.push_back(entry.path());
    }
  }
  return files;
}

// Each test runs with the application groups' containers in a fresh directory and the
// system log taking every level; what the log receives is read from standard error.
class OrvelleCrashReporterTest : public ::testing::Test {
 protected:
  // Runs the entry and returns what it logged.
  std::string deliver(const InfoDictionary& info, const std::optional<std::string>& bundleID) {
    // GoogleTest permits one standard error capture at a time, so the capture started here has to
    // be ended before deliver() can be called again.
    testing::internal::CaptureStderr();
    OrvelleCrashReporter::processCrashReport(process, info, bundleID);
    return testing::internal::GetCapturedStderr();
  }

  test::TemporaryDirectory containers;
  test::ScopedEnvironment containersBase{"TALVENOR_CONTAINERS", containers.path().native()};
  test::ScopedEnvironment logLevel{"TALVENOR_LOG_LEVEL", "default"};
  std::shared_ptr<test::FakeCrashedProcess> process = std::make_shared<test::FakeCrashedProcess>();
  const InfoDictionary configured = {{"OrvelleCrashAppGroup", text("group.example")},
                                     {"OrvelleCrashDirectory", text("Crash Reports")}};
};

TEST_F(OrvelleCrashReporterTest, WithoutBothKeysNothingIsWrittenOrLogged) {
  // The numeric group shows that a key holding the wrong type counts the same as a missing one.
  const struct {
    const char* label;
    InfoDictionary info;
  } cases[] = {
      {"empty", {}},
      {"no group", {{"OrvelleCrashDirectory", text("Crash Reports")}}},
      {"no directory", {{"OrvelleCrashAppGroup", text("group.example")}}},
      {"numeric group",
       {{"OrvelleCrashAppGroup", PropertyValue{std::int64_t{1}}},
        {"OrvelleCrashDirectory", text("Crash Reports")}}},
      {"keys of another extension",
       {{"AppGroup", text("group.example")}, {"Directory", text("Crash Reports")}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(deliver(c.info, "com.example.extension"), "");
    EXPECT_TRUE(fs::is_empty(containers.path()));
  }
  // One check after the loop covers all cases, since they share the fixture's process and a
  // recorded call would stay in the list.
  EXPECT_TRUE(process->calls.empty());
}

// A relative TALVENOR_CONTAINERS names no container base (the home directory is not used).
TEST_F(OrvelleCrashReporterTest, WithoutAContainerNothingIsWrittenOrLogged) {
  const test::ScopedEnvironment noBase("TALVENOR_CONTAINERS", "relative/containers");
  const test::ScopedEnvironment noData("XDG_DATA_HOME", std::nullopt);
  const test::ScopedEnvironment noHome("HOME", std::nullopt);
  EXPECT_EQ(deliver(configured, "com.example.extension"), "");
  EXPECT_TRUE(fs::is_empty(containers.path()));
  EXPECT_TRUE(process->calls.empty());
}

TEST_F(OrvelleCrashReporterTest, WritesOneReportIntoTheGroupsDirectory) {
  // Mach exception 1 is EXC_BAD_ACCESS, the name expected in both the stored report and the
  // summary line.
  process->crashReason = {.exception = 1, .codes = {1, 0x10}};
  process->task->addThread({.state = mach::ThreadRegisters{.pc = 0x1000}});
  const std::string log = deliver(configured, "com.example.extension");

  const fs::path directory = containers.path() / "group.example" / "Crash Reports";
  // Searches from the containers root, so a stray file outside the group's directory would also
  // raise the count above one.
  const std::vector<fs::path> files = filesUnder(containers.path());
  ASSERT_EQ(files.size(), 1U);
  EXPECT_EQ(files[0].parent_path(), directory);
  const auto reports = TalvenorReportStore(directory).reports();
  ASSERT_EQ(reports.size(), 1U);
  EXPECT_EQ(files[0], TalvenorReportStore(directory).url(reports[0].id));
  EXPECT_EQ(reports[0].reason.exceptionName, "EXC_BAD_ACCESS");
  EXPECT_EQ(reports[0].threads.size(), 1U);

  // One summary line, under the extension's subsystem and the category "extension".
  EXPECT_NE(log.find(" Default [com.example.extension:extension] Crash: EXC_BAD_ACCESS "),
            std::string::npos)
      << log;
  // The first newline is the last character, so there is exactly one line. An empty log would pass
  // here, because size() - 1 wraps to npos, but it fails the search above.
  EXPECT_EQ(log.find('\n'), log.size() - 1) << log;
}

TEST_F(OrvelleCrashReporterTest, WithoutABundleIdentifierTheSubsystemIsTheTypesName) {
  EXPECT_STREQ(OrvelleCrashReporter::defaultLogSubsystem, "OrvelleCrashReporter");
  const std::string log = deliver(configured, std::nullopt);
  EXPECT_NE(log.find(" Default [OrvelleCrashReporter:extension] Crash: "), std::string::npos)
      << log;
  EXPECT_EQ(filesUnder(containers.path()).size(), 1U);
}

TEST_F(OrvelleCrashReporterTest, AFailedWriteIsLoggedAtTheErrorLevel) {
  // A file where the group's container should be: the report directory cannot be made.
  fs::create_directories(containers.path());
  // The unnamed stream is destroyed at the end of this statement, so the file is written and
  // closed before the reporter runs.
  std::ofstream(containers.path() / "group.example") << "not a directory";
  const std::string log = deliver(configured, "com.example.extension");
  const std::size_t summary = log.find(" Default [com.example.extension:extension] Crash: ");
  const std::size_t failure =
      log.find(" Error [com.example.extension:extension] Could not write the crash report: ");
  // Both positions must be found before they are compared: npos is the largest size_t, so a
  // missing error line would still satisfy the order check.
  ASSERT_NE(summary, std::string::npos) << log;
  ASSERT_NE(failure, std::string::npos) << log;
  EXPECT_LT(summary, failure);
}

TEST_F(OrvelleCrashReporterTest, ThePlatformEntryReadsTheMainBundle) {
  // The test program's bundle has no information dictionary, so no location is found.
  testing::internal::CaptureStderr();
  deliverCrash<OrvelleCrashReporter>(process);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(fs::is_empty(containers.path()));
}

}  // namespace
}  // namespace talvenor
