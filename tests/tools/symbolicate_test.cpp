// `talvenor symbolicate` and `talvenor import` on crashes of a stripped program captured by
// `talvenor run`: the frames the capture left nameless get the names, files and lines a
// capture of the unstripped build gets, from its debug file found by build id, in the store
// that captured them and in another one the report was imported into; and every frame
// keeps its image, offset and build id, also when the program's file was replaced while it
// ran, whose rebuild at the path is never read for names.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "compiled_images.h"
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
using test::compiled::quote;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

const fs::path kSource = test::kSourceDir / "tests" / "tools" / "late_names_program.c";
constexpr const char* kReportFolder = "group.org.talvenor.demo/CrashReports";

// What a frame of the program says: where it is in the image and what names it.
using Named =
    std::tuple<std::uint64_t, std::string, std::optional<std::string>, std::optional<std::int64_t>>;

class SymbolicateTest : public ::testing::TestWithParam<test::RunMode> {
 protected:
  void SetUp() override {
    for (const char* tool : {"cc", "objcopy", "strip", "readelf"}) {
      if (!test::compiled::haveTool(tool)) {
        GTEST_SKIP() << tool << " is not installed; the test builds and strips a program";
      }
    }
    ASSERT_TRUE(fs::exists(test::kTalvenor)) << "build the project first";
    // Two builds of the program, each unstripped, as its debug file and stripped.
    for (int build = 1; build <= 2; ++build) {
      const std::string full = built(build, "full");
      const std::string command =
          "cc -g -O1 -fno-omit-frame-pointer -DLATE_NAMES_BUILD=" + std::to_string(build) + " -o " +
          quote(full) + " " + quote(kSource.native()) + " && objcopy --only-keep-debug " +
          quote(full) + " " + quote(built(build, "debug")) + " && strip -o " +
          quote(built(build, "stripped")) + " " + quote(full);
      const auto result = test::compiled::run(command);
      ASSERT_TRUE(result.succeeded) << command << "\n" << result.output;
    }
  }

  std::string built(int build, const char* kind) const {
    fs::create_directories(temporary_.path() / "builds");
    return (temporary_.path() / "builds" / ("late_names-" + std::to_string(build) + "." + kind))
        .native();
  }

  fs::path store() const { return temporary_.path() / "containers" / kReportFolder; }

  // The build id readelf reads in the file.
  static std::string buildIDOf(const std::string& file) {
    const auto result = test::compiled::run("readelf -n " + quote(file));
    std::smatch match;
    static const std::regex line("Build ID: ([0-9a-f]+)");
    EXPECT_TRUE(std::regex_search(result.output, match, line)) << result.output;
    return match.size() > 1 ? match[1].str() : "";
  }

  // Runs the program (its file at `program`) under `talvenor run` and reads the report.
  std::optional<TalvenorReport> crash(const fs::path& program,
                                      std::vector<std::string> arguments = {}) {
    std::vector<std::string> command = test::talvenorRun(GetParam());
    command.push_back(program.native());
    command.insert(command.end(), arguments.begin(), arguments.end());
    const std::set<fs::path> before = test::entriesOf(store());
    const test::Outcome outcome = test::runProgram(command, scratch_.path());
    EXPECT_EQ(outcome.status, 128 + SIGSEGV) << outcome.err;
    return test::newReport(store(), before, outcome.err);
  }

  test::Outcome talvenor(std::vector<std::string> arguments) const {
    arguments.insert(arguments.begin(), test::kTalvenor.native());
    return test::runProgram(arguments, scratch_.path());
  }

  TalvenorReport stored(const fs::path& folder, const UUID& id) const {
    const auto report = decodeReport(test::readText(folder / (id.lowercaseString() + ".json")));
    EXPECT_TRUE(report.has_value());
    return report.value_or(TalvenorReport(id, {}, {}, {}, {}, {}, {}, std::nullopt, 0, {}));
  }

  // The crashed thread's frames in the image at `path`: offset, and the outermost name.
  static std::vector<Named> programFrames(const TalvenorReport& report, const std::string& path) {
    std::vector<Named> frames;
    const auto crashed = report.crashedThread();
    if (!crashed) {
      ADD_FAILURE() << "no crashed thread";
      return frames;
    }
    for (const TalvenorReport::Frame& frame : crashed->frames) {
      if (frame.imageIndex &&
          report.images.at(static_cast<std::size_t>(*frame.imageIndex)).path == path) {
        const TalvenorReport::Symbol named =
            frame.symbols.empty() ? TalvenorReport::Symbol{} : frame.symbols.back();
        frames.emplace_back(*frame.offsetInImage, named.name, named.file, named.line);
      }
    }
    return frames;
  }

  test::TemporaryDirectory temporary_;
  test::TemporaryDirectory scratch_;
  test::ScopedEnvironment containers_{"TALVENOR_CONTAINERS",
                                      (temporary_.path() / "containers").native()};
  // No configuration file of the machine's or the user's may change what is asked here.
  test::ScopedEnvironment config_{"TALVENOR_CONFIG", (temporary_.path() / "none").native()};
};

using SymbolicateNamesTest = SymbolicateTest;

TEST_P(SymbolicateNamesTest, StrippedProgramGetsTheNamesOfTheUnstrippedBuildHereAndElsewhere) {
  // The program runs from the same path stripped and unstripped, so that both reports
  // name the same image.
  const fs::path program = temporary_.path() / "late_names";
  fs::copy_file(built(1, "full"), program);
  const auto unstripped = crash(program);
  fs::remove(program);
  fs::copy_file(built(1, "stripped"), program);
  const auto captured = crash(program);
  ASSERT_TRUE(unstripped && captured);
  const std::vector<Named> expected = programFrames(*unstripped, program);
  ASSERT_GE(expected.size(), 3u);
  EXPECT_EQ(std::get<1>(expected[0]), "crash_here");
  EXPECT_EQ(std::get<3>(expected[0]), test::lineOf(kSource, "// the crash"));
  for (const Named& frame : programFrames(*captured, program)) {
    EXPECT_EQ(std::get<1>(frame), "") << "the capture named a stripped frame";
  }
  const fs::path exported = temporary_.path() / "sent" / (captured->id.lowercaseString() + ".json");
  fs::create_directories(exported.parent_path());
  fs::copy_file(store() / exported.filename(), exported);

  const fs::path debug = temporary_.path() / "debug";
  fs::create_directories(debug);
  fs::copy_file(built(1, "debug"), debug / "late_names.debug");
  const test::Outcome named = talvenor({"symbolicate", "last", "--debug-dir", debug.native()});
  EXPECT_EQ(named.status, 0) << named.err;
  const std::string shortID = captured->id.lowercaseString().substr(0, 8);
  EXPECT_THAT(named.out,
              StartsWith(shortID + ": " + std::to_string(expected.size()) + " frames named"));
  const TalvenorReport symbolicated = stored(store(), captured->id);
  EXPECT_THAT(programFrames(symbolicated, program), ElementsAreArray(expected));
  // Every address and offset stays; the capture's names stay as they were, the added
  // ones are marked.
  const auto crashedBefore = captured->crashedThread();
  const auto crashedAfter = symbolicated.crashedThread();
  ASSERT_TRUE(crashedBefore && crashedAfter);
  const auto& before = crashedBefore->frames;
  const auto& after = crashedAfter->frames;
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t i = 0; i < before.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(after[i].address, before[i].address);
    EXPECT_EQ(after[i].imageIndex, before[i].imageIndex);
    EXPECT_EQ(after[i].offsetInImage, before[i].offsetInImage);
    for (std::size_t s = 0; s < after[i].symbols.size(); ++s) {
      if (before[i].symbols.empty()) {
        EXPECT_TRUE(after[i].symbols[s].addedLater);
      } else {
        EXPECT_EQ(after[i].symbols[s].name, before[i].symbols.at(s).name);
        EXPECT_FALSE(after[i].symbols[s].addedLater);
      }
    }
  }
  // `show` and the signature name the crash by them.
  const test::Outcome shown = talvenor({"show", "last", "--signature-why"});
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_THAT(shown.out, HasSubstr("crash_here"));
  const test::Outcome listed = talvenor({"list"});
  EXPECT_THAT(listed.out, HasSubstr("crash_here"));

  // The report as sent, imported into another store and named there, gets the same names.
  const fs::path other = temporary_.path() / "other";
  fs::create_directories(other);
  const test::Outcome imported = talvenor({"import", exported.native(), "--store", other.native()});
  EXPECT_EQ(imported.status, 0) << imported.err;
  const test::Outcome again =
      talvenor({"symbolicate", shortID, "--store", other.native(), "--debug-dir", debug.native()});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(encodeReport(stored(other, captured->id)), encodeReport(symbolicated));
  // A report file elsewhere is named in its place, as `show` reads one.
  const fs::path loose = temporary_.path() / "loose" / exported.filename();
  fs::create_directories(loose.parent_path());
  fs::copy_file(exported, loose);
  const test::Outcome inPlace =
      talvenor({"symbolicate", loose.native(), "--debug-dir", debug.native()});
  EXPECT_EQ(inPlace.status, 0) << inPlace.err;
  EXPECT_EQ(encodeReport(stored(loose.parent_path(), captured->id)), encodeReport(symbolicated));
  // Importing it again leaves the named report as it is, and says so.
  const test::Outcome twice = talvenor({"import", exported.native(), "--store", other.native()});
  EXPECT_EQ(twice.status, 1);
  EXPECT_THAT(twice.err, HasSubstr(captured->id.lowercaseString()));
  EXPECT_THAT(twice.err, HasSubstr("already"));
  EXPECT_EQ(encodeReport(stored(other, captured->id)), encodeReport(symbolicated));
  // A report named already gets nothing more.
  const test::Outcome done = talvenor({"symbolicate", "--all", "--debug-dir", debug.native()});
  EXPECT_EQ(done.status, 0) << done.err;
  EXPECT_THAT(done.out, HasSubstr(shortID + ": no frame lacks a name"));
}

TEST_P(SymbolicateTest, FramesKeepImageOffsetAndBuildIDAndARebuildAtThePathIsNeverRead) {
  // The program moves its rebuild (unstripped, another build id) over its own file, then
  // crashes: the capture reads the build id from the process's memory.
  const fs::path program = temporary_.path() / "late_names";
  const fs::path rebuild = temporary_.path() / "rebuild";
  fs::copy_file(built(1, "stripped"), program);
  fs::copy_file(built(2, "full"), rebuild);
  const auto report = crash(program, {"replace", rebuild.native(), program.native()});
  ASSERT_TRUE(report);
  const std::string buildID = buildIDOf(built(1, "full"));
  ASSERT_NE(buildID, buildIDOf(built(2, "full")));
  bool found = false;
  for (const TalvenorReport::Image& image : report->images) {
    EXPECT_TRUE(image.buildID.has_value()) << image.path;
    if (image.path == program.native()) {
      EXPECT_EQ(image.buildID, buildID);
      found = true;
    }
  }
  EXPECT_TRUE(found);
  for (const TalvenorReport::Thread& thread : report->threads) {
    for (const TalvenorReport::Frame& frame : thread.frames) {
      if (frame.imageIndex) {
        ASSERT_TRUE(frame.offsetInImage.has_value());
        EXPECT_EQ(frame.address -
                      report->images.at(static_cast<std::size_t>(*frame.imageIndex)).baseAddress,
                  *frame.offsetInImage);
      }
    }
  }
  EXPECT_THAT(programFrames(*report, program), Not(IsEmpty()));

  // The rebuild's debug file carries no build id of the report's: nothing is named.
  const fs::path debug = temporary_.path() / "debug";
  fs::create_directories(debug);
  fs::copy_file(built(2, "debug"), debug / "late_names.debug");
  const test::Outcome unnamed = talvenor({"symbolicate", "last", "--debug-dir", debug.native()});
  EXPECT_EQ(unnamed.status, 0) << unnamed.err;
  EXPECT_THAT(unnamed.out, HasSubstr(": no frames named; no debug file for late_names (build id " +
                                     buildID + ")"));
  // The build's own, in a .build-id tree, names them; the rebuild at the path stays unread.
  const fs::path tree = debug / ".build-id" / buildID.substr(0, 2);
  fs::create_directories(tree);
  fs::copy_file(built(1, "debug"), tree / (buildID.substr(2) + ".debug"));
  const test::Outcome named = talvenor({"symbolicate", "last", "--debug-dir", debug.native()});
  EXPECT_EQ(named.status, 0) << named.err;
  const TalvenorReport symbolicated = stored(store(), report->id);
  const auto frames = programFrames(symbolicated, program);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(std::get<1>(frames[0]), "crash_here");
  EXPECT_EQ(std::get<3>(frames[0]), test::lineOf(kSource, "// the crash"));
  ASSERT_EQ(symbolicated.images.size(), report->images.size());
  for (std::size_t i = 0; i < report->images.size(); ++i) {
    EXPECT_EQ(symbolicated.images[i].path, report->images[i].path);
    EXPECT_EQ(symbolicated.images[i].buildID, report->images[i].buildID);
    EXPECT_EQ(symbolicated.images[i].baseAddress, report->images[i].baseAddress);
  }
}

TEST(SymbolicateInputTest, BadInputIsRefusedBeforeAnythingIsWritten) {
  test::TemporaryDirectory temporary;
  const fs::path store = temporary.path() / "store";
  fs::create_directories(store);
  const fs::path damaged = temporary.path() / "damaged.json";
  test::writeText(damaged, "{\"formatVersion\": 1");
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
  };
  const Case cases[] = {
      {"no report", {"symbolicate", "--store", store.native()}},
      {"an unknown report", {"symbolicate", "abcdef12", "--store", store.native()}},
      {"a debug folder that is none",
       {"symbolicate", "--all", "--debug-dir", (temporary.path() / "missing").native(), "--store",
        store.native()}},
      {"no file to import", {"import", "--store", store.native()}},
      {"a file that holds no report", {"import", damaged.native(), "--store", store.native()}},
  };
  for (const Case& tried : cases) {
    SCOPED_TRACE(tried.name);
    std::vector<std::string> arguments = tried.arguments;
    arguments.insert(arguments.begin(), test::kTalvenor.native());
    const test::Outcome outcome = test::runProgram(arguments, temporary.path());
    EXPECT_EQ(outcome.status, 2) << outcome.err;
    EXPECT_THAT(outcome.err, StartsWith("talvenor: "));
    EXPECT_TRUE(fs::is_empty(store));
  }
}

using SymbolicateCoreTest = SymbolicateTest;

// From a core too: the program's file replaced by a rebuild before it crashed, its frames
// keep their image, offset and the build id the core's memory gives.
TEST_P(SymbolicateCoreTest, ACoresFramesKeepImageOffsetAndBuildID) {
  const fs::path program = temporary_.path() / "late_names";
  const fs::path rebuild = temporary_.path() / "rebuild";
  fs::copy_file(built(1, "stripped"), program);
  fs::copy_file(built(2, "full"), rebuild);
  std::string why;
  const auto core = test::runForCore(quote(program.native()) + " replace " +
                                         quote(rebuild.native()) + " " + quote(program.native()),
                                     temporary_.path(), why);
  if (!core) {
    GTEST_SKIP() << why;
  }
  const test::Outcome captured = talvenor({"capture", "--core", core->native()});
  ASSERT_EQ(captured.status, 0) << captured.err;
  const auto report = decodeReport(test::readText(captured.out.substr(0, captured.out.size() - 1)));
  ASSERT_TRUE(report.has_value());
  bool found = false;
  for (const TalvenorReport::Image& image : report->images) {
    if (image.path == program.native()) {
      EXPECT_EQ(image.buildID, buildIDOf(built(1, "full")));
      found = true;
    }
  }
  EXPECT_TRUE(found);
  const auto crashed = report->crashedThread();
  ASSERT_TRUE(crashed.has_value());
  for (const TalvenorReport::Frame& frame : crashed->frames) {
    if (frame.imageIndex) {
      ASSERT_TRUE(frame.offsetInImage.has_value());
      EXPECT_EQ(frame.address -
                    report->images.at(static_cast<std::size_t>(*frame.imageIndex)).baseAddress,
                *frame.offsetInImage);
    }
  }
  EXPECT_THAT(programFrames(*report, program), Not(IsEmpty()));
}

INSTANTIATE_TEST_SUITE_P(Modes, SymbolicateTest, test::kRunModes, test::runModeName);
INSTANTIATE_TEST_SUITE_P(Core, SymbolicateCoreTest, ::testing::Values(test::RunMode::kCrashHandler),
                         test::runModeName);
INSTANTIATE_TEST_SUITE_P(Modes, SymbolicateNamesTest,
                         ::testing::Values(test::RunMode::kCrashHandler), test::runModeName);

}  // namespace
}  // namespace talvenor
