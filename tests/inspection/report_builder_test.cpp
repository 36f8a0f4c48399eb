#include "talvenor/inspection/report_builder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "elf_fixture.h"
#include "macho_builder.h"
#include "talvenor/foundation/process_info.h"
#include "talvenor/mach/snapshot_task.h"
#include "talvenor/mach/task_provider.h"
#include "temp_directory.h"

namespace talvenor {
namespace {

namespace fs = std::filesystem;
using Image = TalvenorReportBuilder::Image;
using Symbols = std::vector<TalvenorReport::Symbol>;
using Addresses = std::vector<std::uint64_t>;
using mach::ExceptionState;
using mach::ThreadRegisters;

// The Mach-O file types MH_EXECUTE and MH_DYLIB. The application's executable is looked for among
// images of the first type, so a test picks it by the type it maps.
constexpr std::uint32_t kExecute = 2;
constexpr std::uint32_t kDylib = 6;
// Spans the 0x4000 bytes of __TEXT and the 0x4000 of __DATA that mapImage() lays out, so an
// address in either part belongs to the image.
constexpr std::uint64_t kImageSize = 0x8000;

// A Mach-O image at `base`: __TEXT over its first 0x4000 bytes and, when a message is
// given, a __DATA segment whose "__crash_info" record points to that message.
void mapImage(mach::SnapshotTask& task, std::uint64_t base, std::uint32_t fileType,
              const std::optional<std::string>& message = std::nullopt) {
  // The record opens the __DATA segment and the text follows 0x1000 bytes later, still inside it:
  // for a base of 0x100000000 they lie at 0x100004000 and 0x100005000.
  const std::uint64_t record = base + 0x4000;
  const std::uint64_t text = base + 0x5000;
  test::MachOBuilder builder;
  builder.fileType(fileType).segment("__TEXT", base, 0x4000);
  if (message) {
    builder.segment("__DATA", record, 0x4000, {{"__crash_info", record, 64}});
  }
  // build() comes after the optional __DATA segment is added, since the header it produces has to
  // list that segment for the record to be found.
  task.map(base, builder.build());
  if (message) {
    // Of the 64 bytes, the version and the message pointer at offset 8 are filled. The rest stays
    // zero, so the record points to no other text.
    std::vector<std::byte> bytes(64);
    test::put64(bytes, 0, 5);  // version
    test::put64(bytes, 8, text);
    task.map(record, std::move(bytes));
    task.map(text, std::vector<std::byte>(0x1000));  // strings are read a page at a time
    // Laid over the start of the page of zeros, so it has to come after it. The size takes in the
    // terminating zero, where the reading of the string ends.
    task.map(text, message->c_str(), message->size() + 1);
  }
}

// Keeps the order of the list, so one comparison checks both which images are there and how they
// are sorted.
std::vector<std::string> pathsOf(const std::vector<TalvenorReport::Image>& images) {
  std::vector<std::string> paths;
  for (const auto& image : images) {
    paths.push_back(image.path);
  }
  return paths;
}

// Gives nothing when no thread is marked. The loop runs to the end instead of stopping at the
// first mark, because a second mark has to fail the test; the later index is then returned.
std::optional<std::size_t> crashedIndex(const TalvenorReport& report) {
  std::optional<std::size_t> found;
  for (std::size_t i = 0; i < report.threads.size(); ++i) {
    if (report.threads[i].isCrashed) {
      EXPECT_FALSE(found) << "threads " << *found << " and " << i << " are both marked";
      found = i;
    }
  }
  return found;
}

// Every test ends with as many live thread rights as it started with: the walk releases
// each one it takes.
class ReportBuilderTest : public ::testing::Test {
 protected:
  // The fixture's members exist before SetUp() and are destroyed after TearDown(), so rights they
  // might hold themselves are in both counts and cancel out.
  void SetUp() override { startRights_ = mach::liveThreadRights(); }
  void TearDown() override { EXPECT_EQ(mach::liveThreadRights(), startRights_); }

  // A builder over the fixture's task (or the given one) whose symbolication answers
  // from symbols_ and records its calls in calls_.
  TalvenorReportBuilder builder(std::vector<Image> images) {
    return builder(mapped_.memory(), std::move(images));
  }
  TalvenorReportBuilder builder(const TaskMemory& memory, std::vector<Image> images) {
    // The callback holds `this` and looks into symbols_ when it is called. A test may therefore
    // fill symbols_ after making the builder, but must not use the builder once the fixture is
    // gone.
    return TalvenorReportBuilder(
        memory, std::move(images), reason_, [this](const Addresses& addresses) {
          calls_.push_back(addresses);
          std::vector<Symbols> lists;
          for (std::uint64_t address : addresses) {
            const auto found = symbols_.find(address);
            // An unknown address still gets a list, an empty one. The lists carry no addresses, so
            // position alone ties each to its frame, and skipping one would shift all that follow.
            lists.push_back(found == symbols_.end() ? Symbols{} : found->second);
          }
          return lists;
        });
  }

  TalvenorReport build(std::vector<Image> images) { return builder(std::move(images)).build(); }

  mach::SnapshotTask& task() { return *mapped_.task; }

  test::MappedTask mapped_;
  // A bad access at address 0x10, without a termination reason or a resource limit.
  // EmptyInputsStillGiveACompleteReport expects these values back unchanged.
  TalvenorReport::Reason reason_{1,         {1, 0x10},    "EXC_BAD_ACCESS",
                                 "SIGSEGV", std::nullopt, std::nullopt};
  // Looked up by exact address, not by range: an entry for 0x1000 does not name 0x1004.
  std::map<std::uint64_t, Symbols> symbols_;
  // Gets an entry for each run of the callback, also when no address was asked for, so its size
  // counts the runs of all builders in a test.
  std::vector<Addresses> calls_;

 private:
  std::size_t startRights_ = 0;
};

// The images are handed over from the highest to the lowest, C, B, A. A builder that kept this
// order would fail on the annotations, the image list and the frame indexes.
TEST_F(ReportBuilderTest, ImagesAreTakenInAscendingAddressOrder) {
  constexpr std::uint64_t kA = 0x100000000, kB = 0x200000000, kC = 0x300000000;
  mapImage(task(), kA, kExecute, "from A");
  mapImage(task(), kB, kDylib, "from B");
  // C is no Mach-O image at all, yet it still holds its frames.
  task().addThread({.state = ThreadRegisters{.lr = kB + 0x20, .pc = kC + 0x10}});
  // No frame pointer is set, so there is no chain to walk: a thread gives its pc and, when it is
  // not zero, its lr. That makes two frames for the first thread and one for this.
  task().addThread({.state = ThreadRegisters{.pc = kB + 0x30}});

  const TalvenorReport report =
      build({{"/usr/lib/libC.dylib", std::nullopt, kC, kImageSize},
             {"/usr/lib/libB.dylib", std::nullopt, kB, kImageSize},
             {"/Applications/App.app/Contents/MacOS/App", std::nullopt, kA, kImageSize}});

  ASSERT_EQ(report.annotations.size(), 2U);
  EXPECT_EQ(report.annotations[0].image, "App");
  EXPECT_EQ(report.annotations[0].message, "from A");
  EXPECT_EQ(report.annotations[1].image, "libB.dylib");
  EXPECT_EQ(report.annotations[1].message, "from B");
  // The headline comes from the first annotation, so the order of the images also decides which
  // message stands for the crash.
  EXPECT_EQ(report.headline(), "from A");

  EXPECT_EQ(pathsOf(report.images),
            (std::vector<std::string>{"/Applications/App.app/Contents/MacOS/App",
                                      "/usr/lib/libB.dylib", "/usr/lib/libC.dylib"}));
  EXPECT_EQ(report.app.executable, "App");
  ASSERT_EQ(report.threads.size(), 2U);
  const auto& frames = report.threads[0].frames;
  ASSERT_EQ(frames.size(), 2U);
  // Indexes refer to the sorted list, A 0, B 1, C 2, and not to the list given. The pc kC + 0x10
  // thus gives index 2 and offset 0x10.
  EXPECT_EQ(frames[0].imageIndex, 2);
  EXPECT_EQ(frames[0].offsetInImage, 0x10U);
  EXPECT_EQ(frames[1].imageIndex, 1);
  EXPECT_EQ(frames[1].offsetInImage, 0x20U);
  EXPECT_EQ(report.threads[1].frames.at(0).imageIndex, 1);
  // One call serves both threads, with the addresses ascending: the pc in C was met first but is
  // asked for last.
  EXPECT_EQ(calls_, (std::vector<Addresses>{{kB + 0x20, kB + 0x30, kC + 0x10}}));
}

TEST_F(ReportBuilderTest, TheLowerOfTwoExecutablesIsTheExecutable) {
  // A library lies lowest: the first image opened is not the first executable.
  mapImage(task(), 0x80000000, kDylib);
  mapImage(task(), 0x100000000, kExecute);
  mapImage(task(), 0x200000000, kExecute);
  // High is listed ahead of Low, so taking the first executable of the list would give the wrong
  // one; 0x100000000 lies below 0x200000000 and wins.
  const TalvenorReport report =
      build({{"/X/High", std::nullopt, 0x200000000, kImageSize},
             {"/X/Low", std::nullopt, 0x100000000, kImageSize},
             {"/usr/lib/libL.dylib", std::nullopt, 0x80000000, kImageSize}});
  EXPECT_EQ(report.app.executable, "Low");
  // Without frames, the executable is the only image listed.
  EXPECT_EQ(pathsOf(report.images), std::vector<std::string>{"/X/Low"});
}

TEST_F(ReportBuilderTest, EmptyInputsStillGiveACompleteReport) {
  task().setThreadListFails(true);
  task().setPhysicalFootprint(12345);  // the crashed task's, which must not be reported
  const auto before = std::chrono::system_clock::now();
  // The builder is const and builds twice: build() does not use it up, and each report gets an id
  // of its own.
  const TalvenorReportBuilder empty = builder({});
  const TalvenorReport report = empty.build();
  const auto after = std::chrono::system_clock::now();

  EXPECT_EQ(report.formatVersion, 1);
  // The capture time has to lie between clock readings taken around build(). The ends are
  // included, since the clock may not advance between two readings.
  EXPECT_GE(report.capturedAt, before);
  EXPECT_LE(report.capturedAt, after);
  EXPECT_NE(report.id, empty.build().id);
  EXPECT_EQ(report.app.osVersion, operatingSystemVersionString());
  EXPECT_EQ(report.app.bundleID, std::nullopt);
  EXPECT_EQ(report.app.version, std::nullopt);
  EXPECT_EQ(report.app.build, std::nullopt);
  EXPECT_EQ(report.app.executable, std::nullopt);
  EXPECT_EQ(report.reason.exception, 1);
  EXPECT_EQ(report.reason.codes, (std::vector<std::uint64_t>{1, 0x10}));
  EXPECT_EQ(report.reason.exceptionName, "EXC_BAD_ACCESS");
  EXPECT_EQ(report.reason.signalName, "SIGSEGV");
  EXPECT_EQ(report.reason.terminationReason, std::nullopt);
  EXPECT_EQ(report.reason.resourceLimit, std::nullopt);
  EXPECT_TRUE(report.images.empty());
  EXPECT_TRUE(report.threads.empty());
  EXPECT_TRUE(report.annotations.empty());
  EXPECT_EQ(report.crumbs, std::nullopt);
  EXPECT_GE(report.elapsedMilliseconds, 0.0);
  // The footprint is the reporting process's own, not the crashed task's.
  ASSERT_TRUE(report.memoryFootprintBytes);
  EXPECT_NE(*report.memoryFootprintBytes, 12345U);
  EXPECT_GT(*report.memoryFootprintBytes, 0U);
  // Symbolication is asked once per build, even with nothing to name.
  EXPECT_EQ(calls_, (std::vector<Addresses>{{}, {}}));
}

TEST_F(ReportBuilderTest, TheLimitsBoundTheWalk) {
  task().addThread({.state = ThreadRegisters{.lr = 0x20, .pc = 0x10}});
  task().addThread({.state = ThreadRegisters{.lr = 0x40, .pc = 0x30}});
  TalvenorReportBuilder limited = builder({});
  // Set on the finished builder, as build() is what applies them. Without them the report would
  // have two threads of two frames each.
  limited.frameLimit = 1;
  limited.threadLimit = 1;
  const TalvenorReport report = limited.build();
  ASSERT_EQ(report.threads.size(), 1U);
  ASSERT_EQ(report.threads[0].frames.size(), 1U);
  // The frames start with the pc, so a limit of 1 keeps 0x10 and drops the lr 0x20. Of the
  // threads, the first is kept.
  EXPECT_EQ(report.threads[0].frames[0].address, 0x10U);
}

// The rules in order of precedence: a thread with a nonzero exception, then a thread with a frame
// in one of the signalling functions, then the first thread. A report without threads has no mark
// at all.
TEST_F(ReportBuilderTest, MarksExactlyOneCrashedThread) {
  // A default Thread has no exception state and a pc without symbols, so no rule can pick it
  // except the last, which takes the first thread.
  struct Thread {
    std::optional<std::uint32_t> exception{};
    Symbols pc{};  // the symbols of the thread's program counter
    // When given, a link-register frame with these symbols follows.
    std::optional<Symbols> lr{};
  };
  // Builds the symbols of one address, innermost first as in an inline chain. The name is all that
  // is set, as the search for the crashed thread compares names.
  const auto named = [](std::initializer_list<const char*> names) {
    Symbols symbols;
    for (const char* name : names) {
      TalvenorReport::Symbol symbol;
      symbol.name = name;
      symbols.push_back(symbol);
    }
    return symbols;
  };
  // `crashed` is the index of the one marked thread; nullopt demands that none is marked.
  struct Case {
    std::string label;
    std::vector<Thread> threads;
    std::optional<std::size_t> crashed;
  };
  std::vector<Case> cases = {
      {"the first faulted thread", {{}, {.exception = 1}, {.exception = 2}}, 1},
      {"a zero exception is no fault",
       {{.exception = 0, .pc = named({"main"})}, {.pc = named({"__pthread_kill"})}},
       1},
      {"a fault before a signalling frame", {{.pc = named({"raise"})}, {.exception = 1}}, 1},
      {"names are matched exactly", {{}, {.pc = named({"Abort", "pthread_kill_x", "_raise"})}}, 0},
      {"no rule: the first thread", {{}, {}}, 0},
      {"no threads", {}, std::nullopt},
      // The second frame names the same function as the first and is dropped before the
      // search.
      {"a dropped link-register frame is not searched",
       {{}, {.pc = named({"f"}), .lr = named({"raise", "f"})}},
       0},
      {"a kept link-register frame is searched",
       {{}, {.pc = named({"f"}), .lr = named({"raise", "g"})}},
       1},
  };
  for (const char* name :
       {"__pthread_kill", "abort", "__abort_with_payload", "pthread_kill", "raise"}) {
    // Anywhere in an inline chain, in any frame.
    cases.push_back({std::string("signalling name ") + name,
                     {{.pc = named({"main"})}, {.pc = named({"g"}), .lr = named({name, "f"})}},
                     1});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case gets a task of its own, since threads added to the fixture's task would pile up
    // from case to case and shift the expected index.
    const test::MappedTask threads;
    symbols_.clear();
    for (std::size_t i = 0; i < c.threads.size(); ++i) {
      const Thread& thread = c.threads[i];
      // Keeps the addresses of a case apart, so that no two frames share an entry in symbols_:
      // thread 1 has pc 0x1100 and lr 0x1104. An lr of 0 adds no frame.
      const std::uint64_t pc = 0x1000 + 0x100 * i;
      const std::uint64_t lr = thread.lr ? pc + 4 : 0;
      // Stays empty for a thread without the value, which is not the same input as a state whose
      // exception is 0. Neither counts as a fault.
      std::optional<ExceptionState> exception;
      if (thread.exception) {
        exception = ExceptionState{.exception = *thread.exception};
      }
      threads.task->addThread(
          {.state = ThreadRegisters{.lr = lr, .pc = pc}, .exceptionState = exception});
      symbols_[pc] = thread.pc;
      if (thread.lr) {
        symbols_[lr] = *thread.lr;
      }
    }
    const TalvenorReport report = builder(threads.memory(), {}).build();
    EXPECT_EQ(report.threads.size(), c.threads.size());
    EXPECT_EQ(crashedIndex(report), c.crashed);
  }
}

// The three levels are counted from the executable itself: /Applications/A.app/Contents/MacOS/A
// goes up by way of MacOS and Contents to A.app. For /X/B.app/B the climb ends at the root.
TEST_F(ReportBuilderTest, BundleCandidatesAreTheExecutablesDirectoryThenThreeLevelsUp) {
  const struct {
    const char* path;
    std::vector<fs::path> candidates;
    const char* executable;
  } cases[] = {
      {"/Applications/A.app/Contents/MacOS/A",
       {"/Applications/A.app/Contents/MacOS", "/Applications/A.app"},
       "A"},
      {"/X/B.app/B", {"/X/B.app", "/"}, "B"},
      // A trailing slash is not a component of its own, as in URL path arithmetic.
      {"/X/B.app/B/", {"/X/B.app", "/"}, "B"},
      {"/Applications/A.app/Contents/MacOS/A//",
       {"/Applications/A.app/Contents/MacOS", "/Applications/A.app"},
       "A"},
  };
  constexpr std::uint64_t kBase = 0x100000000;
  mapImage(task(), kBase, kExecute);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::vector<fs::path> asked;
    TalvenorReportBuilder withBundles = builder({{c.path, std::nullopt, kBase, kImageSize}});
    // Answering nothing makes the search go on to its last candidate, so `asked` shows the full
    // list. The captured locals outlive build(), which runs in the same pass of the loop.
    withBundles.bundleInfo = [&](const fs::path& directory) -> std::optional<InfoDictionary> {
      asked.push_back(directory);
      return std::nullopt;
    };
    const TalvenorReport report = withBundles.build();
    // Comparing whole lists checks the order as well, and that no directory is asked twice.
    EXPECT_EQ(asked, c.candidates);
    EXPECT_EQ(report.app.executable, c.executable);
    EXPECT_EQ(report.app.bundleID, std::nullopt);
  }
}

// Writes an XML property list whose root dictionary holds the given entries, each an
// already written value element.
void writeInfo(const fs::path& file, const std::map<std::string, std::string>& entries) {
  // The directories come first, because opening an output stream does not create them. Keys and
  // values are inserted as they are, so a bare & or < in them would break the XML.
  fs::create_directories(file.parent_path());
  std::ofstream out(file);
  out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>";
  for (const auto& [key, value] : entries) {
    out << "<key>" << key << "</key>" << value;
  }
  out << "</dict></plist>\n";
}

// Marks a value as a property list string. The tests write <integer> elements by hand where they
// want a value of the wrong type.
std::string text(const std::string& value) {
  return "<string>" + value + "</string>";
}

TEST_F(ReportBuilderTest, ReadsTheApplicationsBundleNextToItsExecutable) {
  const test::TemporaryDirectory temporary;
  const fs::path root = temporary.path();
  // A: Contents/MacOS layout. B: flat. C: the first dictionary found has a numeric
  // identifier, which stops the search. D: the first dictionary has no identifier, so the
  // second is used. E: no dictionary.
  writeInfo(root / "A.app/Contents/Info.plist", {{"CFBundleIdentifier", text("com.example.A")},
                                                 {"CFBundleShortVersionString", text("1.2")},
                                                 {"CFBundleVersion", text("34")}});
  // The build is an integer where a string is wanted. It counts as absent, while the two strings
  // beside it are still used.
  writeInfo(root / "B.app/Info.plist", {{"CFBundleIdentifier", text("com.example.B")},
                                        {"CFBundleShortVersionString", text("2.0")},
                                        {"CFBundleVersion", "<integer>7</integer>"}});
  writeInfo(root / "C.app/Contents/MacOS/Info.plist",
            {{"CFBundleIdentifier", "<integer>5</integer>"},
             {"CFBundleShortVersionString", text("3.0")}});
  writeInfo(root / "C.app/Contents/Info.plist", {{"CFBundleIdentifier", text("com.example.C")}});
  // The version 9 is passed over together with its dictionary: D is expected to have no version,
  // since the facts of two dictionaries are not mixed.
  writeInfo(root / "D.app/Contents/MacOS/Info.plist", {{"CFBundleShortVersionString", text("9")}});
  writeInfo(root / "D.app/Contents/Info.plist", {{"CFBundleIdentifier", text("com.example.D")}});
  fs::create_directories(root / "E.app/Contents/MacOS");

  using Text = std::optional<std::string>;
  const struct {
    std::string executable;
    Text bundleID, version, build;
  } cases[] = {
      {"A.app/Contents/MacOS/A", "com.example.A", "1.2", "34"},
      {"B.app/B", "com.example.B", "2.0", std::nullopt},
      {"C.app/Contents/MacOS/C", std::nullopt, "3.0", std::nullopt},
      {"D.app/Contents/MacOS/D", "com.example.D", std::nullopt, std::nullopt},
      {"E.app/Contents/MacOS/E", std::nullopt, std::nullopt, std::nullopt},
  };
  constexpr std::uint64_t kBase = 0x100000000;
  // One image serves all cases. The mapped bytes have no part in finding the bundle; the path in
  // the image list does.
  mapImage(task(), kBase, kExecute);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.executable);
    const fs::path executable = root / c.executable;
    // No bundleInfo hook is set, so the builder's own lookup reads the files written above.
    const TalvenorReport report = build({{executable.native(), std::nullopt, kBase, kImageSize}});
    EXPECT_EQ(report.app.executable, executable.filename().native());
    EXPECT_EQ(report.app.bundleID, c.bundleID);
    EXPECT_EQ(report.app.version, c.version);
    EXPECT_EQ(report.app.build, c.build);
    EXPECT_EQ(report.app.osVersion, operatingSystemVersionString());
  }
}

// The builder opens ELF images beside Mach-O ones. A shared library (no interpreter) lies
// lowest, yet the main program is the executable; its annotation and breadcrumbs are read
// with the sections of its file, found through the local-path hook.
TEST_F(ReportBuilderTest, AnElfMainProgramIsTheExecutable) {
  const test::ElfPrograms& programs = test::elfPrograms();
  // A reason to skip means that the programs are not to be had on this machine, which is no error.
  // A failure in making them is one, and is checked apart.
  if (!programs.skipReason().empty()) {
    GTEST_SKIP() << programs.skipReason();
  }
  ASSERT_EQ(programs.failure(), "");
  const test::ElfFile program = test::readElfFile(programs.pie.file);
  const test::ElfFile library = test::readElfFile(programs.library.file);
  constexpr std::uint64_t kLibrary = 0x10000000;
  constexpr std::uint64_t kDylibBase = 0x100000000;
  constexpr std::uint64_t kProgram = 0x555555554000;
  constexpr std::uint64_t kMessage = 0x20000000;
  // The addresses ascend from the library at 0x10000000 over the dylib at 0x100000000 to the
  // program at 0x555555554000, while the image list below starts with the program.
  test::mapElf(task(), library.bytes, kLibrary);
  mapImage(task(), kDylibBase, kDylib, "from the dylib");
  test::mapElf(task(), program.bytes, kProgram);
  // Changes the program as mapped, so it follows mapElf(). The message lies at 0x20000000, outside
  // all three images.
  test::pointCrashInfoAt(task(), program, kProgram, kMessage, test::ElfPrograms::kMessage);

  TalvenorReportBuilder elf =
      builder({{"/opt/demo/bin/demo", std::nullopt, kProgram, 0x10000},
               {"/usr/lib/libM.dylib", std::nullopt, kDylibBase, kImageSize},
               {"/opt/demo/lib/libdemo.so", std::nullopt, kLibrary, 0x10000}});
  std::vector<fs::path> asked;
  // Stands in for the lookup of a file: the directory is replaced and the name kept, so
  // /opt/demo/bin/demo is read as "demo" in the test programs' directory.
  elf.localPath = [&](const fs::path& path) {
    asked.push_back(path);
    return programs.directory.path() / path.filename();
  };
  const TalvenorReport report = elf.build();

  // The Mach-O image is not asked for its file.
  EXPECT_EQ(asked, (std::vector<fs::path>{"/opt/demo/lib/libdemo.so", "/opt/demo/bin/demo"}));
  EXPECT_EQ(report.app.executable, "demo");
  // No thread was added, so no frame brings in the other images. The annotations do not depend on
  // that: the dylib still gives its own.
  EXPECT_EQ(pathsOf(report.images), std::vector<std::string>{"/opt/demo/bin/demo"});
  ASSERT_EQ(report.annotations.size(), 2U);
  EXPECT_EQ(report.annotations[0].image, "libM.dylib");
  EXPECT_EQ(report.annotations[1].image, "demo");
  EXPECT_EQ(report.annotations[1].message, test::ElfPrograms::kMessage);
  EXPECT_EQ(report.annotations[1].abortCause, test::ElfPrograms::kAbortCause);
  // Crumbs were found but hold nothing, which is told apart from the nullopt of a report without
  // any.
  EXPECT_EQ(report.crumbs, (TalvenorReport::Crumbs{std::nullopt, std::nullopt, {}}));
}

}  // namespace
}  // namespace talvenor
