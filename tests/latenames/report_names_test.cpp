// Names later on made-up reports of a real program: its debug file found by build id in a
// debug folder (whatever its name, or through a .build-id tree) names the frames a capture
// left nameless, as the unstripped program would have; a file of another build is never
// used; a name the capture found stays; the report is rewritten whole, under its lock, as
// its owner left it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "../../latenames/src/elf_identity.h"
#include "compiled_images.h"
#include "program_runner.h"
#include "project_paths.h"
#include "talvenor/latenames/report_names.h"
#include "talvenor/report_json.h"
#include "talvenor/report_store.h"
#include "talvenor/symbolication/symbolizer.h"
#include "temp_directory.h"

namespace talvenor::latenames {
namespace {

namespace fs = std::filesystem;
using test::compiled::quote;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Optional;

const fs::path kSource = test::kSourceDir / "tests" / "tools" / "late_names_program.c";
constexpr std::uint64_t kBase = 0x555555554000;

std::optional<ElfIdentity> identityOf(const fs::path& path) {
  const auto file = files::RegularFile::open(path);
  return file ? readElfIdentity(*file) : std::nullopt;
}

// The program built twice (two builds, two build ids), each as the unstripped file, its
// separate debug file and the stripped program.
class LateNamesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"cc", "objcopy", "strip", "llvm-nm"}) {
      if (!test::compiled::haveTool(tool)) {
        GTEST_SKIP() << tool << " is not installed; the test builds and strips a program";
      }
    }
    for (int build = 1; build <= 2; ++build) {
      const fs::path full = built(build, "full");
      const std::string command =
          "cc -g -O1 -fno-omit-frame-pointer -DLATE_NAMES_BUILD=" + std::to_string(build) + " -o " +
          quote(full.native()) + " " + quote(kSource.native()) + " && objcopy " +
          "--only-keep-debug " + quote(full.native()) + " " + quote(built(build, "debug")) +
          " && strip -o " + quote(built(build, "stripped")) + " " + quote(full.native());
      const auto result = test::compiled::run(command);
      ASSERT_TRUE(result.succeeded) << command << "\n" << result.output;
    }
  }

  std::string built(int build, const char* kind) const {
    fs::create_directories(temporary_.path() / "builds");
    return (temporary_.path() / "builds" / ("program-" + std::to_string(build) + "." + kind))
        .native();
  }

  fs::path folder(const char* name) const {
    fs::create_directories(temporary_.path() / name);
    return temporary_.path() / name;
  }

  // The address in a process that loaded build `build` at kBase of `offset` bytes into
  // `function`.
  std::uint64_t address(int build, const char* function, std::uint64_t offset) const {
    const auto symbol = test::compiled::findSymbol(built(build, "full"), function);
    EXPECT_TRUE(symbol.has_value()) << function;
    return kBase + (symbol ? symbol->value : 0) - identityOf(built(build, "full"))->linkAddress +
           offset;
  }

  // A report of build 1 crashing in crash_here, called from call_crash, called from main,
  // as a capture of the stripped program gives it: frames without names, but for one the
  // capture named without a line, and a frame of an image without a build id.
  TalvenorReport capturedReport(const std::string& imagePath) const {
    TalvenorReport::Image image;
    image.path = imagePath;
    image.baseAddress = kBase;
    image.size = 0x5000;
    image.buildID = identityOf(built(1, "full"))->buildID;
    TalvenorReport::Image other{"/lib/other.so", std::nullopt, 0x7f0000000000, 0x1000};
    TalvenorReport::Thread thread;
    thread.isCrashed = true;
    const auto frame = [](std::uint64_t at, std::int64_t index, std::uint64_t base) {
      return TalvenorReport::Frame{at, index, at - base, {}};
    };
    thread.frames = {
        frame(address(1, "crash_here", 4), 0, kBase), frame(address(1, "call_crash", 9), 0, kBase),
        frame(address(1, "main", 40), 0, kBase), frame(0x7f0000000100, 1, 0x7f0000000000)};
    thread.frames[2].symbols = {{"main", 40, std::nullopt, std::nullopt}};
    return TalvenorReport(UUID::random(), std::chrono::system_clock::now(), {}, {}, {image, other},
                          {thread}, {}, std::nullopt, 1.0, std::nullopt);
  }

  // What the symbolizer gives for the report's frames from the unstripped program, looked
  // up as the capture looks them up.
  std::vector<TalvenorReport::Symbol> unstrippedNames(const TalvenorReport& report) const {
    symbolication::Symbolizer symbolizer;
    const auto& frames = report.threads[0].frames;
    std::vector<std::uint64_t> addresses;
    for (std::size_t i = 0; i < 3; ++i) {
      addresses.push_back(frames[i].address - (i > 0 ? 1 : 0));
    }
    const auto lists = symbolizer.symbolicate(
        {{built(1, "full"), kBase, 0x5000, identityOf(built(1, "full"))->linkAddress}}, addresses);
    std::vector<TalvenorReport::Symbol> names;
    for (std::size_t i = 0; i < lists.size(); ++i) {
      EXPECT_EQ(lists[i].size(), 1u) << i;
      if (!lists[i].empty()) {
        const SymbolicatedFrame& named = lists[i].back();
        names.push_back({named.symbol, named.symbolOffset + (i > 0 ? 1 : 0), named.sourceFile,
                         named.sourceLine});
      }
    }
    return names;
  }

  DebugFileSources sources(std::vector<fs::path> folders) const {
    DebugFileSources chosen;
    chosen.debugRoot = temporary_.path() / "no-system-debug-files";
    chosen.debugFolders = std::move(folders);
    return chosen;
  }

  test::TemporaryDirectory temporary_;
};

TEST_F(LateNamesTest, TheDebugFileOfTheBuildNamesFramesAsTheUnstrippedProgramWould) {
  // Found by the build id it carries, whatever its name, below the folder; the other
  // build's debug file sits beside it.
  const fs::path debug = folder("debug");
  fs::create_directories(debug / "deep" / "er");
  fs::copy_file(built(1, "debug"), debug / "deep" / "er" / "anything");
  fs::copy_file(built(2, "debug"), debug / "program.debug");
  TalvenorReport report = capturedReport(built(1, "stripped"));
  const TalvenorReport captured = report;
  const std::vector<TalvenorReport::Symbol> expected = unstrippedNames(report);
  ASSERT_EQ(expected.size(), 3u);
  EXPECT_EQ(expected[0].name, "crash_here");
  EXPECT_THAT(expected[0].file, Optional(EndsWith("late_names_program.c")));
  EXPECT_EQ(expected[0].line, test::lineOf(kSource, "// the crash"));

  const NamesAdded added = addNames(report, sources({debug}));
  EXPECT_EQ(added.frames, 2u);
  EXPECT_EQ(added.lines, 1u);
  EXPECT_THAT(added.imagesWithoutFile, IsEmpty());
  const auto& frames = report.threads[0].frames;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(frames[i].address, captured.threads[0].frames[i].address);
    EXPECT_EQ(frames[i].imageIndex, captured.threads[0].frames[i].imageIndex);
    EXPECT_EQ(frames[i].offsetInImage, captured.threads[0].frames[i].offsetInImage);
  }
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(frames[i].symbols.size(), 1u);
    const TalvenorReport::Symbol& symbol = frames[i].symbols[0];
    EXPECT_EQ(symbol.name, expected[i].name);
    EXPECT_EQ(symbol.offset, expected[i].offset);
    EXPECT_EQ(symbol.file, expected[i].file);
    EXPECT_EQ(symbol.line, expected[i].line);
    EXPECT_TRUE(symbol.addedLater);
  }
  // The capture's name keeps its offset and gets the function's file and line, unmarked.
  ASSERT_EQ(frames[2].symbols.size(), 1u);
  EXPECT_EQ(frames[2].symbols[0].name, "main");
  EXPECT_EQ(frames[2].symbols[0].offset, 40u);
  EXPECT_EQ(frames[2].symbols[0].file, expected[2].file);
  EXPECT_EQ(frames[2].symbols[0].line, expected[2].line);
  EXPECT_FALSE(frames[2].symbols[0].addedLater);
  EXPECT_THAT(frames[3].symbols, IsEmpty());
  EXPECT_FALSE(lacksNames(report));
  EXPECT_TRUE(lacksNames(captured));
}

TEST_F(LateNamesTest, OnlyAFileOfTheImagesBuildIsEverUsed) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& debug, const fs::path& outside)> layOut;
    std::string imagePath;
    bool named;
  };
  const std::string buildID = identityOf(built(1, "full"))->buildID;
  const fs::path tree = fs::path(".build-id") / buildID.substr(0, 2);
  const std::string leaf = buildID.substr(2) + ".debug";
  const Case cases[] = {
      {"a .build-id tree of links within the folder",
       [&](const fs::path& debug, const fs::path&) {
         fs::create_directories(debug / tree);
         fs::create_directories(debug / "files");
         fs::copy_file(built(1, "debug"), debug / "files" / "x");
         fs::create_symlink("../../files/x", debug / tree / leaf);
       },
       "/gone/program", true},
      {"a .build-id link leading out of the folder",
       [&](const fs::path& debug, const fs::path& outside) {
         fs::create_directories(debug / tree);
         fs::copy_file(built(1, "debug"), outside / "x");
         fs::create_symlink(outside / "x", debug / tree / leaf);
       },
       "/gone/program", false},
      {"another build's file under this build's .build-id name",
       [&](const fs::path& debug, const fs::path&) {
         fs::create_directories(debug / tree);
         fs::copy_file(built(2, "debug"), debug / tree / leaf);
       },
       "/gone/program", false},
      {"a rebuilt program at the image's path", [&](const fs::path&, const fs::path&) {},
       built(2, "full"), false},
      {"only the stripped program at its path", [&](const fs::path&, const fs::path&) {},
       built(1, "stripped"), false},
      {"the unstripped program still at its path", [&](const fs::path&, const fs::path&) {},
       built(1, "full"), true},
  };
  for (const Case& tried : cases) {
    SCOPED_TRACE(tried.name);
    test::TemporaryDirectory scratch;
    fs::create_directories(scratch.path() / "debug");
    fs::create_directories(scratch.path() / "outside");
    tried.layOut(scratch.path() / "debug", scratch.path() / "outside");
    TalvenorReport report = capturedReport(tried.imagePath);
    const NamesAdded added = addNames(report, sources({scratch.path() / "debug"}));
    EXPECT_EQ(added.frames, tried.named ? 2u : 0u);
    if (tried.named) {
      EXPECT_EQ(report.threads[0].frames[0].symbols.at(0).name, "crash_here");
      EXPECT_THAT(added.imagesWithoutFile, IsEmpty());
    } else {
      EXPECT_THAT(report.threads[0].frames[0].symbols, IsEmpty());
      EXPECT_THAT(added.imagesWithoutFile, ElementsAre(tried.imagePath));
    }
  }
}

TEST_F(LateNamesTest, IdentityOfImagesAndDebugFilesAndOfDamagedOnes) {
  const auto full = identityOf(built(1, "full"));
  const auto debug = identityOf(built(1, "debug"));
  const auto stripped = identityOf(built(1, "stripped"));
  ASSERT_TRUE(full && debug && stripped);
  EXPECT_EQ(debug->buildID, full->buildID);
  EXPECT_EQ(stripped->buildID, full->buildID);
  EXPECT_NE(identityOf(built(2, "full"))->buildID, full->buildID);
  EXPECT_EQ(debug->linkAddress, full->linkAddress);
  EXPECT_TRUE(full->hasDebugInfo);
  EXPECT_TRUE(debug->hasDebugInfo);
  EXPECT_FALSE(stripped->hasDebugInfo);

  // Damaged copies of the debug file: each patch costs the identity, never more.
  const std::string bytes = test::readText(built(1, "debug"));
  struct Patch {
    const char* name;
    std::size_t at;
    std::string with;
    std::size_t keep;  // bytes kept of the file, 0 for all
  };
  const std::string huge(2, '\xff');
  const Patch patches[] = {
      {"cut inside the header", 0, "", 40},
      {"no ELF magic", 0,
       "\x7f"
       "ELG",
       0},
      {"32-bit class", 4, "\x01", 0},
      {"program header count past the limit", 56, huge, 0},
      {"program headers past the end", 32, std::string(8, '\x7f'), 0},
  };
  for (const Patch& patch : patches) {
    SCOPED_TRACE(patch.name);
    std::string damaged = bytes;
    damaged.replace(patch.at, patch.with.size(), patch.with);
    if (patch.keep != 0) {
      damaged.resize(patch.keep);
    }
    EXPECT_FALSE(readElfIdentity(files::SpanSource(std::as_bytes(std::span(damaged)))));
  }
  // Section headers that promise more than the file holds leave the notes of the segments.
  std::string sections = bytes;
  sections.replace(0x28, 8, std::string(8, '\x7f'));
  const auto fromSegments = readElfIdentity(files::SpanSource(std::as_bytes(std::span(sections))));
  ASSERT_TRUE(fromSegments);
  EXPECT_EQ(fromSegments->buildID, full->buildID);
  EXPECT_FALSE(fromSegments->hasDebugInfo);
}

TEST(ReportDocument, AddedLaterIsWrittenOnlyWhenTrueAndReadStrictly) {
  TalvenorReport::Thread thread;
  thread.frames.push_back(
      {0x1000,
       std::nullopt,
       std::nullopt,
       {{"early", 1, std::nullopt, std::nullopt}, {"late", 2, std::nullopt, std::nullopt}}});
  thread.frames[0].symbols[1].addedLater = true;
  const TalvenorReport report(UUID::random(), std::chrono::system_clock::now(), {}, {}, {},
                              {thread}, {}, std::nullopt, 1.0, std::nullopt);
  const std::string document = encodeReport(report);
  EXPECT_THAT(document, HasSubstr(R"({"isInline":false,"name":"early","offset":1})"));
  EXPECT_THAT(document, HasSubstr(R"({"addedLater":true,"isInline":false,"name":"late")"));
  const auto decoded = decodeReport(document);
  ASSERT_TRUE(decoded);
  EXPECT_FALSE(decoded->threads[0].frames[0].symbols[0].addedLater);
  EXPECT_TRUE(decoded->threads[0].frames[0].symbols[1].addedLater);
  EXPECT_EQ(encodeReport(*decoded), document);

  const std::string marked = R"("addedLater":true)";
  const auto with = [&](const std::string& value) {
    std::string changed = document;
    changed.replace(changed.find(marked), marked.size(), "\"addedLater\":" + value);
    return decodeReport(changed);
  };
  EXPECT_TRUE(with("false"));
  ASSERT_TRUE(with("null"));
  EXPECT_FALSE(with("null")->threads[0].frames[0].symbols[1].addedLater);
  for (const char* bad : {"1", "\"true\"", "{}", "[]"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(with(bad));
  }
}

class RewriteReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const TalvenorReport::Thread thread;
    const TalvenorReport report(UUID::random(), std::chrono::system_clock::now(), {}, {}, {},
                                {thread}, {}, std::nullopt, 1.0, std::nullopt);
    store_.write(report);
    path_ = store_.url(report.id);
  }

  test::TemporaryDirectory temporary_;
  TalvenorReportStore store_{temporary_.path()};
  fs::path path_;
};

TEST_F(RewriteReportTest, KeepsTheModeAndTimeUnderALockBesideTheReport) {
  ASSERT_EQ(::chmod(path_.c_str(), 0640), 0);
  const auto written = fs::last_write_time(path_) - std::chrono::hours(3);
  fs::last_write_time(path_, written);
  std::string why;
  ASSERT_TRUE(rewriteReport(
      path_,
      [](TalvenorReport& report) {
        report.threads[0].name = "renamed";
        return true;
      },
      why))
      << why;
  const auto reread = decodeReport(test::readText(path_));
  ASSERT_TRUE(reread);
  EXPECT_THAT(reread->threads[0].name, Optional(std::string("renamed")));
  struct stat status {};
  ASSERT_EQ(::stat(path_.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0640u);
  EXPECT_EQ(fs::last_write_time(path_), written);
  const fs::path lock = path_.parent_path() / (path_.stem().native() + ".lock");
  ASSERT_EQ(::lstat(lock.c_str(), &status), 0);
  EXPECT_TRUE(S_ISREG(status.st_mode));
  EXPECT_EQ(status.st_mode & 0077, 0u);
  // Nothing else is left beside it.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(temporary_.path())) {
    names.push_back(entry.path().filename());
  }
  std::sort(names.begin(), names.end());
  EXPECT_THAT(names, ElementsAre(path_.filename(), lock.filename()));
}

TEST_F(RewriteReportTest, LeavesTheFileAsItWasWhenItCannotOrNeedNot) {
  const std::string before = test::readText(path_);
  std::string why;
  EXPECT_TRUE(rewriteReport(
      path_, [](TalvenorReport&) { return false; }, why))
      << why;
  EXPECT_EQ(test::readText(path_), before);

  const fs::path damaged = temporary_.path() / "damaged.json";
  test::writeText(damaged, before.substr(0, before.size() / 2));
  EXPECT_FALSE(rewriteReport(
      damaged, [](TalvenorReport&) { return true; }, why));
  EXPECT_THAT(why, HasSubstr("no report"));
  EXPECT_EQ(test::readText(damaged), before.substr(0, before.size() / 2));

  // A link in the report's place is not followed.
  const fs::path link = temporary_.path() / "link.json";
  fs::create_symlink(path_, link);
  EXPECT_FALSE(rewriteReport(
      link, [](TalvenorReport&) { return true; }, why));
  EXPECT_EQ(test::readText(path_), before);
}

}  // namespace
}  // namespace talvenor::latenames
