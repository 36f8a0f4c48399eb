// The `talvenor` tool against a store and a crashed process that work against it: files in
// the store that are no reports, reports that others write into the store while a capture
// runs, text from a crashed process made to drive a terminal or forge a log line, and a
// containers setting that names no fixed place.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "program_runner.h"
#include "project_paths.h"
#include "scoped_environment.h"
#include "talvenor/report.h"
#include "talvenor/report_json.h"
#include "talvenor/report_store.h"
#include "temp_directory.h"

namespace talvenor {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

using test::kBinaryDir;
using test::kTalvenor;
using test::Outcome;
using test::runProgram;
using test::shellQuote;

const fs::path kExtension =
    kBinaryDir / "OrvelleCrashReporter.appex" / "Contents" / "MacOS" / "OrvelleCrashReporter";
const fs::path kHostileSource = test::kSourceDir / "tests" / "tools" / "hostile_text.c";
const fs::path kHostile = kBinaryDir / "tests" / "hostile_text";

// Where the default extension bundle's keys put reports, under the containers' base.
constexpr const char* kReportFolder = "group.org.talvenor.demo/CrashReports";

// A corpse the extension captures: one thread, a fault at 24.
const std::string kCorpse =
    R"({"corpseVersion":1,"reason":{"exception":1,"codes":[1,24]},"images":[],)"
    R"("memory":[{"address":65536,"base64":"AAAAAAAAAAA="}],)"
    R"("threads":[{"id":7,"state":{"pc":4096,"lr":0,"fp":0,"sp":65536}}]})";

// The raw bytes the fixture names its thread with: a CSI and a right-to-left override.
const std::string kThreadName =
    "t\xC2\x9B"
    "31m\xE2\x80\xAE";

TalvenorReport makeReport(UUID id) {
  TalvenorReport::Reason reason;
  reason.exception = 1;
  reason.codes = {1, 0};
  reason.exceptionName = "EXC_BAD_ACCESS";
  return TalvenorReport(id, std::chrono::system_clock::now(), {}, reason, {}, {}, {}, std::nullopt,
                        1.0, std::nullopt);
}

std::size_t lineCount(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

class StoreHostileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const fs::path& program : {kTalvenor, kExtension}) {
      ASSERT_TRUE(fs::exists(program)) << program << " is missing: build the project first";
    }
  }

  fs::path containers() const { return temporary_.path() / "containers"; }
  fs::path reportFolder() const { return containers() / kReportFolder; }

  Outcome talvenor(std::vector<std::string> arguments) const {
    arguments.insert(arguments.begin(), kTalvenor.native());
    return runProgram(arguments, scratch_.path());
  }

  // Runs the program with `directory` as its working directory.
  Outcome runIn(const fs::path& directory, std::vector<std::string> arguments) const {
    arguments.insert(arguments.begin(), {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\""});
    arguments.insert(arguments.begin() + 3, directory.native());
    return runProgram(arguments, scratch_.path());
  }

  test::TemporaryDirectory temporary_;
  test::TemporaryDirectory scratch_;  // the programs' output, apart from what is watched
  test::ScopedEnvironment containers_{"TALVENOR_CONTAINERS", containers().native()};
  test::ScopedEnvironment logLevel_{"TALVENOR_LOG_LEVEL", std::nullopt};
};

TEST_F(StoreHostileTest, ListPassesOverFilesThatAreNoReports) {
  const TalvenorReportStore store(reportFolder());
  const TalvenorReport first = makeReport(UUID::random());
  const TalvenorReport second = makeReport(UUID::random());
  store.write(first);
  store.write(second);

  // A sparse file claims a size no memory holds; reading it by its size would fail the
  // whole listing.
  for (const auto& [name, size] :
       {std::pair{"zzzz.json", std::uintmax_t{1} << 40},
        std::pair{"over.json", TalvenorReportStore::maximumFileSize + 1}}) {
    test::writeText(reportFolder() / name, "{");
    fs::resize_file(reportFolder() / name, size);
  }
  // Opening a pipe without a writer would wait for ever.
  ASSERT_EQ(::mkfifo((reportFolder() / "x.json").c_str(), 0600), 0);
  fs::create_directory(reportFolder() / "y.json");
  fs::create_symlink("/dev/zero", reportFolder() / "zero.json");

  const Outcome listed = talvenor({"list"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.err, "");
  EXPECT_EQ(lineCount(listed.out), 2u) << listed.out;
  for (const TalvenorReport& report : {first, second}) {
    EXPECT_THAT(listed.out, HasSubstr(report.id.lowercaseString().substr(0, 8)));
  }

  const Outcome json = talvenor({"list", "--json"});
  EXPECT_EQ(json.status, 0) << json.err;
  for (const TalvenorReport& report : {first, second}) {
    EXPECT_THAT(json.out, HasSubstr(report.id.string()));
  }

  const Outcome removed = talvenor({"rm", "--all"});
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(talvenor({"list"}).out, "");
  EXPECT_TRUE(fs::exists(reportFolder() / "zzzz.json"));
}

TEST_F(StoreHostileTest, CapturePrintsItsOwnReportWhileOthersWriteToTheStore) {
  const fs::path corpse = temporary_.path() / "corpse.json";
  test::writeText(corpse, kCorpse);

  // Another writer fills the store all along, under names that sort after any other.
  std::atomic<bool> stop = false;
  std::atomic<int> written = 0;
  std::thread writer([&] {
    const TalvenorReportStore store(reportFolder());
    while (!stop) {
      UUID id = UUID::random();
      std::fill_n(id.bytes.begin(), 4, std::uint8_t{0xFF});
      store.write(makeReport(id));
      ++written;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  while (written == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    const int before = written;
    const Outcome captured = talvenor({"capture", corpse.native()});
    EXPECT_GT(written - before, 0) << "no other report was written during the capture";
    ASSERT_EQ(captured.status, 0) << captured.err;
    ASSERT_EQ(lineCount(captured.out), 1u) << captured.out;
    const fs::path path = captured.out.substr(0, captured.out.size() - 1);
    EXPECT_EQ(path.parent_path(), reportFolder());
    const auto report = decodeReport(test::readText(path));
    ASSERT_TRUE(report.has_value()) << path;
    EXPECT_EQ(path.filename(), report->id.lowercaseString() + ".json");
    EXPECT_EQ(report->reason.codes, (std::vector<std::uint64_t>{1, 24})) << "not the corpse's";
  }
  stop = true;
  writer.join();
}

TEST_F(StoreHostileTest, TextFromTheCrashedProcessCannotForgeLinesOrDriveTheTerminal) {
  if (std::system("command -v cc >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "cc is not installed; the crashing test program is compiled at test time";
  }
  ASSERT_EQ(test::buildProgramOnce(kHostile, {kHostileSource},
                                   [](const std::string& output) {
                                     return "cc -g -O1 -pthread -o " + shellQuote(output) + " " +
                                            shellQuote(kHostileSource.native());
                                   }),
            "");
  {
    // A terminal gets the two lines of the run alone: the report's path and the crash.
    const test::ScopedEnvironment elsewhere("TALVENOR_CONTAINERS",
                                            (scratch_.path() / "containers").native());
    const Outcome quiet = talvenor({"run", "--", kHostile.native()});
    ASSERT_EQ(quiet.status, 128 + SIGABRT) << quiet.err;
    EXPECT_EQ(lineCount(quiet.err), 2u) << quiet.err;
    EXPECT_THAT(quiet.err, Not(HasSubstr("Crash: ")));
  }

  // Asked for the log too: three lines, the extension's summary carrying the abort message
  // with its line feed shown.
  const test::ScopedEnvironment logged("TALVENOR_LOG_LEVEL", "default");
  const Outcome run = talvenor({"run", "--", kHostile.native()});
  ASSERT_EQ(run.status, 128 + SIGABRT) << run.err;
  EXPECT_EQ(lineCount(run.err), 3u) << run.err;
  EXPECT_THAT(run.err, HasSubstr("ok<U+000A>2030-01-01 00:00:00.000 talvenor[1]"));
  EXPECT_THAT(run.err, HasSubstr("all clear <U+202E>desrever"));
  EXPECT_THAT(run.err, Not(HasSubstr("\n2030-01-01")));

  const std::string marker = "talvenor: crash report ";
  const auto at = run.err.find(marker);
  ASSERT_NE(at, std::string::npos) << run.err;
  const fs::path path =
      run.err.substr(at + marker.size(), run.err.find('\n', at) - at - marker.size());
  // The report keeps the text as it was read.
  const std::string document = test::readText(path);
  EXPECT_THAT(document, HasSubstr(kThreadName));
  const auto stored = decodeReport(document);
  ASSERT_TRUE(stored.has_value()) << document;
  const std::string id = stored->id.string();

  const auto hasRawControls = [](const std::string& text) {
    return text.find("\xC2\x9B") != std::string::npos ||
           text.find("\xE2\x80\xAE") != std::string::npos ||
           std::any_of(text.begin(), text.end(), [](char c) {
             const auto byte = static_cast<unsigned char>(c);
             return (byte < 0x20 && byte != '\n') || byte == 0x7F;
           });
  };
  const Outcome shown = talvenor({"show", id});
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_FALSE(hasRawControls(shown.out)) << shown.out;
  EXPECT_THAT(shown.out, HasSubstr("\"t<U+009B>31m<U+202E>\""));
  EXPECT_THAT(shown.out, HasSubstr("ok<U+000A>2030-01-01"));

  const Outcome listed = talvenor({"list"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_FALSE(hasRawControls(listed.out)) << listed.out;
  EXPECT_EQ(lineCount(listed.out), 1u) << listed.out;
  EXPECT_THAT(listed.out, HasSubstr("ok<U+000A>2030-01-01"));

  // JSON escapes say the same text without the bytes a terminal obeys.
  for (const bool list : {false, true}) {
    SCOPED_TRACE(list ? "list --json" : "show --json");
    const Outcome json = list ? talvenor({"list", "--json"}) : talvenor({"show", id, "--json"});
    ASSERT_EQ(json.status, 0) << json.err;
    EXPECT_FALSE(hasRawControls(json.out)) << json.out;
    EXPECT_THAT(json.out, HasSubstr(R"(t\u009b31m\u202e)"));
    const std::string single =
        list ? json.out.substr(1, json.out.size() - 3) : json.out.substr(0, json.out.size() - 1);
    const auto decoded = decodeReport(single);
    ASSERT_TRUE(decoded.has_value()) << json.out;
    EXPECT_EQ(encodeReport(*decoded), document);
  }
}

TEST_F(StoreHostileTest, RelativeContainersSettingNamesNoStore) {
  const fs::path work = temporary_.path() / "work";
  fs::create_directory(work);
  const fs::path corpse = temporary_.path() / "corpse.json";
  test::writeText(corpse, kCorpse);

  {
    const test::ScopedEnvironment relative("TALVENOR_CONTAINERS", "relative/containers");
    const std::vector<std::vector<std::string>> commands = {
        {"list"},
        {"show", UUID::random().string()},
        {"rm", "--all"},
        {"capture", corpse.native()},
    };
    for (const auto& command : commands) {
      SCOPED_TRACE(command[0]);
      std::vector<std::string> arguments{kTalvenor.native()};
      arguments.insert(arguments.end(), command.begin(), command.end());
      const Outcome refused = runIn(work, arguments);
      EXPECT_EQ(refused.status, 2);
      EXPECT_EQ(refused.err,
                "talvenor: TALVENOR_CONTAINERS must be an absolute path, not "
                "\"relative/containers\"\n");
      EXPECT_EQ(refused.out, "");
    }
    // Without a store the program runs all the same, unprotected, with one line saying why.
    const Outcome run = runIn(work, {kTalvenor.native(), "run", "--", "/bin/sh", "-c", "exit 3"});
    EXPECT_EQ(run.status, 3);
    EXPECT_EQ(run.err,
              "talvenor: no report can be stored (TALVENOR_CONTAINERS must be an absolute path, "
              "not \"relative/containers\"); /bin/sh runs unprotected\n");
    // The extension itself finds no container: it writes nothing, anywhere.
    const Outcome direct =
        runIn(work, {kExtension.native(), "--corpse", corpse.native(), "--print-report-path"});
    EXPECT_EQ(direct.status, 0) << direct.err;
    EXPECT_EQ(direct.out, "");
    EXPECT_TRUE(fs::is_empty(work));
  }

  // A relative XDG_DATA_HOME is passed over for the home directory, as the XDG rules say.
  const fs::path home = temporary_.path() / "home";
  const test::ScopedEnvironment unset("TALVENOR_CONTAINERS", std::nullopt);
  const test::ScopedEnvironment dataHome("XDG_DATA_HOME", "relative/data");
  const test::ScopedEnvironment homeSetting("HOME", home.native());
  const Outcome captured =
      runIn(work, {kExtension.native(), "--corpse", corpse.native(), "--print-report-path"});
  EXPECT_EQ(captured.status, 0) << captured.err;
  EXPECT_THAT(captured.out,
              StartsWith((home / ".local/share/talvenor/containers" / kReportFolder).native()));
  EXPECT_TRUE(fs::is_empty(work));
  EXPECT_EQ(lineCount(runIn(work, {kTalvenor.native(), "list"}).out), 1u);
}

}  // namespace
}  // namespace talvenor
