#include "talvenor/inspection/reporter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fake_crashed_process.h"
#include "talvenor/oslog/memory_log_sink.h"
#include "talvenor/report_journal.h"
#include "talvenor/report_json.h"
#include "temp_directory.h"

namespace talvenor {
namespace {

namespace fs = std::filesystem;
using Entry = MemoryLogSink::Entry;
using mach::ThreadRegisters;

SymbolicatedFrame frame(std::string symbol, std::uint64_t offset = 0,
                        std::optional<std::string> file = std::nullopt,
                        std::optional<std::int64_t> line = std::nullopt, bool isInline = false) {
  return {std::move(symbol), offset, std::move(file), line, isInline};
}

constexpr const char* kSubsystem = "com.example.reporter";

// A report of known values, for the summary line.
TalvenorReport reportWith(std::string exceptionName, std::optional<TerminationReason> termination,
                          std::optional<std::string> annotation, std::size_t threads,
                          double elapsedMilliseconds, std::optional<std::uint64_t> footprint) {
  // The exception name and the termination reason are all that is set here; the summary line does
  // not show the other fields of a reason.
  TalvenorReport::Reason reason;
  reason.exceptionName = std::move(exceptionName);
  reason.terminationReason = std::move(termination);
  std::vector<TalvenorReport::Annotation> annotations;
  if (annotation) {
    // Reached for an empty text too: "" makes an annotation with an empty message, while nullopt
    // makes no annotation.
    annotations.push_back({"App", annotation, std::nullopt, std::nullopt, 0});
  }
  // The parentheses make `threads` a count, so the vector holds that many default threads. The
  // summary needs no more than their number.
  return TalvenorReport(UUID::random(), std::chrono::system_clock::now(), {}, reason, {},
                        std::vector<TalvenorReport::Thread>(threads), annotations, std::nullopt,
                        elapsedMilliseconds, footprint);
}

TEST(ReporterSummaryTest, ComposesTheLineFromTheReport) {
  const TerminationReason jetsam =
      TerminationReason::stored(1, 7, "JETSAM", std::string("per-process-limit"));
  const struct {
    const char* label;
    TalvenorReport report;
    const char* line;
  } cases[] = {
      {"empty termination and headline",
       reportWith("EXC_BAD_ACCESS", std::nullopt, std::nullopt, 0, 35.5, std::nullopt),
       "Crash: EXC_BAD_ACCESS  ; 0 threads in 35.500000 ms, footprint 0 KB"},
      {"every placeholder filled",
       reportWith("EXC_CRASH", jetsam, "out of memory", 3, 0.0125, 4096),
       "Crash: EXC_CRASH JETSAM per-process-limit out of memory; 3 threads in 0.012500 ms, "
       "footprint 4 KB"},
      {"an annotation without text gives no headline",
       reportWith("EXC_CRASH", std::nullopt, "", 1, 12.5, 0),
       "Crash: EXC_CRASH  ; 1 threads in 12.500000 ms, footprint 0 KB"},
      {"1023 bytes round down",
       reportWith("EXC_BAD_ACCESS", std::nullopt, std::nullopt, 0, 1, 1023),
       "Crash: EXC_BAD_ACCESS  ; 0 threads in 1.000000 ms, footprint 0 KB"},
      {"1048575 bytes round down",
       reportWith("EXC_BAD_ACCESS", std::nullopt, std::nullopt, 0, 1, 1048575),
       "Crash: EXC_BAD_ACCESS  ; 0 threads in 1.000000 ms, footprint 1023 KB"},
      {"1048576 bytes", reportWith("EXC_BAD_ACCESS", std::nullopt, std::nullopt, 0, 1, 1048576),
       "Crash: EXC_BAD_ACCESS  ; 0 threads in 1.000000 ms, footprint 1024 KB"},
      {"the largest footprint",
       reportWith("EXC_BAD_ACCESS", std::nullopt, std::nullopt, 0, 1, UINT64_MAX),
       "Crash: EXC_BAD_ACCESS  ; 0 threads in 1.000000 ms, footprint 18014398509481983 KB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto sink = std::make_shared<MemoryLogSink>();
    TalvenorReporter::logSummary(Logger(kSubsystem, "extension", sink), c.report);
    // The journal's fields of the crash come with the line.
    EXPECT_EQ(sink->entries(), (std::vector<Entry>{{LogLevel::Default, kSubsystem, "extension",
                                                    c.line, crashJournalFields(c.report)}}));
  }
}

TEST(ReporterSummaryTest, ADisabledDefaultLevelGetsNoLine) {
  auto sink = std::make_shared<MemoryLogSink>();
  sink->setEnabled(LogLevel::Default, false);
  TalvenorReporter::logSummary(Logger(kSubsystem, "extension", sink),
                               reportWith("EXC_CRASH", std::nullopt, "x", 1, 1, 1));
  EXPECT_TRUE(sink->entries().empty());
  // The level was asked about once and the line dropped, so a disabled level costs a single query.
  EXPECT_EQ(sink->enabledQueries(), 1U);
}

TEST(ReporterTest, TheSubsystemConstructorSetsTheDefaults) {
  // The path does not have to exist: the test reads settings back and writes nothing.
  const TalvenorReporter reporter(TalvenorReportStore("/nonexistent"), kSubsystem);
  EXPECT_EQ(reporter.log().subsystem(), kSubsystem);
  EXPECT_EQ(reporter.log().category(), "extension");
  EXPECT_EQ(reporter.frameLimit, 256);
  EXPECT_EQ(reporter.threadLimit, 256);
  EXPECT_EQ(reporter.store().directory(), "/nonexistent");
}

class ReporterProcessTest : public ::testing::Test {
 protected:
  // Takes the sink as it is at the time of the call. A test that replaces `sink` has to do so
  // before it asks for a reporter, or the entries go to the old one.
  TalvenorReporter reporter(const fs::path& directory) {
    return TalvenorReporter(TalvenorReportStore(directory), Logger(kSubsystem, "extension", sink));
  }

  // A store directory that cannot be made: a file stands where its parent should be.
  fs::path unwritableDirectory() {
    // A regular file cannot have entries below it, so making the directory fails whatever rights
    // the tests run with; a write-protected directory would not stop root. Calling this again just
    // rewrites the file.
    const fs::path file = temporary.path() / "file";
    std::ofstream(file) << "not a directory";
    return file / "reports";
  }

  // GoogleTest makes a new fixture for each test, so the directory, the sink and the process start
  // out fresh. Within a test they are shared by the reporters it makes.
  test::TemporaryDirectory temporary;
  std::shared_ptr<MemoryLogSink> sink = std::make_shared<MemoryLogSink>();
  std::shared_ptr<test::FakeCrashedProcess> process = std::make_shared<test::FakeCrashedProcess>();
};

// "%f" of the value, as the summary prints it.
std::string sixDecimals(double value) {
  // Ample for an elapsed time with six decimals; snprintf would cut a longer text rather than run
  // past the end.
  char text[64];
  std::snprintf(text, sizeof text, "%f", value);
  return text;
}

TEST_F(ReporterProcessTest, WritesTheReportAndLogsOneSummary) {
  // A corpse's codes carry a termination reason, which the summary names.
  process->crashReason = {.exception = 10, .codes = {10, (std::uint64_t{1} << 32) | 7}};
  process->task->addThread({.state = ThreadRegisters{.pc = 0x1000}});
  const fs::path directory = temporary.path() / "reports";

  const std::optional<TalvenorReport> written = reporter(directory).process(process);

  ASSERT_TRUE(written);
  EXPECT_TRUE(fs::is_regular_file(TalvenorReportStore(directory).url(written->id)));
  EXPECT_EQ(written->reason.exceptionName, "EXC_CRASH");
  ASSERT_TRUE(written->reason.terminationReason);
  ASSERT_TRUE(written->memoryFootprintBytes);
  const std::string line = "Crash: EXC_CRASH " + written->reason.terminationReason->name() +
                           " ; 1 threads in " + sixDecimals(written->elapsedMilliseconds) +
                           " ms, footprint " +
                           std::to_string(*written->memoryFootprintBytes >> 10) + " KB";
  EXPECT_EQ(sink->entries(), (std::vector<Entry>{{LogLevel::Default, kSubsystem, "extension", line,
                                                  crashJournalFields(*written)}}));
}

TEST_F(ReporterProcessTest, AFailedWriteIsLoggedAfterTheSummaryAndGivesNoReport) {
  // Making the directory does not fail here, as it is not tried until process() writes the report.
  const fs::path directory = unwritableDirectory();
  EXPECT_EQ(reporter(directory).process(process), std::nullopt);

  const auto entries = sink->entries();
  ASSERT_EQ(entries.size(), 2U);
  EXPECT_EQ(entries[0].level, LogLevel::Default);
  // rfind with position 0 gives 0 exactly when the text starts with the prefix; the elapsed time
  // after it cannot be foretold. The untouched process has exception 0, which has no name, so the
  // number appears in its place.
  EXPECT_EQ(entries[0].message.rfind("Crash: EXC_0  ; 0 threads in ", 0), 0U) << entries[0].message;
  EXPECT_EQ(entries[1].level, LogLevel::Error);
  EXPECT_EQ(entries[1].subsystem, kSubsystem);
  EXPECT_EQ(entries[1].category, "extension");
  const std::string prefix = "Could not write the crash report: ";
  EXPECT_EQ(entries[1].message.rfind(prefix, 0), 0U) << entries[1].message;
  // The store's own description of what failed follows.
  EXPECT_NE(entries[1].message.find(directory.native()), std::string::npos) << entries[1].message;
}

TEST_F(ReporterProcessTest, DisabledLevelsGetNoLines) {
  // The two levels are switched independently, since the summary is logged at Default and the
  // failed write at Error. With one of them off, the other line must still appear.
  const struct {
    const char* label;
    bool defaultEnabled, errorEnabled;
    std::vector<LogLevel> levels;
  } cases[] = {
      {"both disabled", false, false, {}},
      {"summary disabled", false, true, {LogLevel::Error}},
      {"failure disabled", true, false, {LogLevel::Default}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Replaced ahead of the call to reporter(), which copies the pointer, so that each row sees
    // its own entries.
    sink = std::make_shared<MemoryLogSink>();
    sink->setEnabled(LogLevel::Default, c.defaultEnabled);
    sink->setEnabled(LogLevel::Error, c.errorEnabled);
    // The write fails in every row, and the result is nothing whether or not the failure could be
    // logged.
    EXPECT_EQ(reporter(unwritableDirectory()).process(process), std::nullopt);
    std::vector<LogLevel> levels;
    for (const auto& entry : sink->entries()) {
      levels.push_back(entry.level);
    }
    EXPECT_EQ(levels, c.levels);
  }
}

TEST_F(ReporterProcessTest, PassesTheProcessThroughToTheReport) {
  const UUID uuid = UUID::random();
  process->crashReason = {.exception = 1, .codes = {1, 0x10}};
  process->images = {{"/usr/lib/libA.dylib", uuid, 0x1000, 0x100},
                     {"/usr/lib/libB.dylib", std::nullopt, 0x8000, 0x100}};
  // The pc falls in libA, which spans 0x1000 to 0x10FF, and the lr in libB at 0x8000. Both images
  // hold a frame, so both appear in the report.
  process->task->addThread({.state = ThreadRegisters{.lr = 0x8010, .pc = 0x1010}});
  // Innermost first: the inlined function comes ahead of the one that contains it, and the report
  // has to keep this order.
  process->symbols[0x1010] = {frame("inlined", 4, "a.c", 7, true), frame("outer", 8)};
  process->symbols[0x8010] = {frame("caller", 0x10)};

  // The store's directory is the temporary one itself, so a file written by report() would show in
  // the check for emptiness below.
  const TalvenorReport report = reporter(temporary.path()).report(process);

  EXPECT_EQ(report.reason.exception, 1);
  EXPECT_EQ(report.reason.codes, (std::vector<std::uint64_t>{1, 0x10}));
  EXPECT_EQ(report.reason.exceptionName, "EXC_BAD_ACCESS");
  // The addresses reach the process unchanged, in one call.
  EXPECT_EQ(process->calls, (std::vector<std::vector<std::uint64_t>>{{0x1010, 0x8010}}));

  ASSERT_EQ(report.images.size(), 2U);
  EXPECT_EQ(report.images[0].path, "/usr/lib/libA.dylib");
  EXPECT_EQ(report.images[0].uuid, uuid);
  EXPECT_EQ(report.images[0].baseAddress, 0x1000U);
  EXPECT_EQ(report.images[0].size, 0x100U);
  EXPECT_EQ(report.images[1].uuid, std::nullopt);

  ASSERT_EQ(report.threads.size(), 1U);
  const auto& frames = report.threads[0].frames;
  ASSERT_EQ(frames.size(), 2U);
  ASSERT_EQ(frames[0].symbols.size(), 2U);
  const TalvenorReport::Symbol& inlined = frames[0].symbols[0];
  EXPECT_EQ(inlined.name, "inlined");
  EXPECT_EQ(inlined.offset, 4U);
  EXPECT_EQ(inlined.file, "a.c");
  EXPECT_EQ(inlined.line, 7);
  EXPECT_TRUE(inlined.isInline);
  const TalvenorReport::Symbol& outer = frames[0].symbols[1];
  EXPECT_EQ(outer.name, "outer");
  EXPECT_EQ(outer.offset, 8U);
  EXPECT_EQ(outer.file, std::nullopt);
  EXPECT_EQ(outer.line, std::nullopt);
  EXPECT_FALSE(outer.isInline);
  ASSERT_EQ(frames[1].symbols.size(), 1U);
  EXPECT_EQ(frames[1].symbols[0].name, "caller");
  EXPECT_EQ(frames[1].imageIndex, 1);
  // Nothing was logged or written.
  EXPECT_TRUE(sink->entries().empty());
  EXPECT_TRUE(fs::is_empty(temporary.path()));

  // A process that tells no more than this (a saved crashed process) gives a report with
  // none of the facts only some platforms tell.
  EXPECT_EQ(report.process, std::nullopt);
  EXPECT_EQ(report.images[0].buildID, std::nullopt);
  EXPECT_FALSE(report.threads[0].stackCut);
  // The keys are searched with their quotes in the encoded text: an absent fact has to leave out
  // its key, not write it with a null.
  const std::string document = encodeReport(report);
  for (const char* key : {"\"process\"", "\"buildID\"", "\"fileNotUsed\"", "\"stackCut\""}) {
    EXPECT_EQ(document.find(key), std::string::npos) << key;
  }
}

// Counts up from `first` and wraps after 0xFF, as the cast keeps the low eight bits: 20 bytes from
// 0xF0 run from F0 to FF and on from 00 to 03.
std::vector<std::uint8_t> bytesFrom(std::uint8_t first, std::size_t count) {
  std::vector<std::uint8_t> bytes(count);
  for (std::size_t i = 0; i < count; ++i) {
    bytes[i] = static_cast<std::uint8_t>(first + i);
  }
  return bytes;
}

TEST_F(ReporterProcessTest, FillsTheProcessRecordAndBuildIdsFromTheProcess) {
  // Build ids of four lengths: 20 bytes, 1 byte, none, and 65 bytes, which is too many. The third
  // image also says why its file was not used.
  process->images = {
      {"/opt/demo/bin/demo", std::nullopt, 0x1000, 0x100, bytesFrom(0xF0, 20)},
      {"/lib/libone.so", std::nullopt, 0x8000, 0x100, {0x0A}},
      {"/lib/libnone.so", std::nullopt, 0x9000, 0x100, {}, "the file cannot be read"},
      {"/lib/libtoolong.so", std::nullopt, 0xA000, 0x100, bytesFrom(0, 65)},
  };
  // The two threads put one frame in each of the four images, because an image without frames
  // would be left out of the report.
  process->task->addThread({.state = ThreadRegisters{.lr = 0x8010, .pc = 0x1010}});
  process->task->addThread({.state = ThreadRegisters{.lr = 0xA010, .pc = 0x9010}});
  process->facts =
      ProcessFacts{.pid = 4242,
                   .parentPid = 1,
                   .uid = 1000,
                   .commandLine = std::vector<std::string>{"demo", "--name=bad\xFF", ""},
                   .executablePath = "/opt/demo/bin/d\xC3",
                   .threadCount = 300,
                   .signal = ProcessSignal{
                       .number = 11, .code = 1, .address = 0x10, .senderPid = 99, .senderUid = 0}};

  const TalvenorReport report = reporter(temporary.path()).report(process);

  ASSERT_EQ(report.images.size(), 4U);
  EXPECT_EQ(report.images[0].buildID, "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff00010203");
  // Each byte gives two lower-case digits, so 0x0A keeps its leading zero.
  EXPECT_EQ(report.images[1].buildID, "0a");
  EXPECT_EQ(report.images[2].buildID, std::nullopt);
  // A build id that is too long is dropped whole. Cutting it would give an id that belongs to no
  // file.
  EXPECT_EQ(report.images[3].buildID, std::nullopt);
  EXPECT_EQ(report.images[2].fileNotUsed, "the file cannot be read");
  EXPECT_EQ(report.images[0].fileNotUsed, std::nullopt);
  EXPECT_EQ(report.process,
            (TalvenorReport::Process{
                .pid = 4242,
                .parentPid = 1,
                .uid = 1000,
                .commandLine = std::vector<std::string>{"demo", "--name=bad\xEF\xBF\xBD", ""},
                .executablePath = "/opt/demo/bin/d\xEF\xBF\xBD",
                .threadCount = 300,
                // A fault the kernel raised has no sender, whatever the facts say.
                .signal = TalvenorReport::Signal{.number = 11,
                                                 .name = "SIGSEGV",
                                                 .code = 1,
                                                 .codeName = "SEGV_MAPERR",
                                                 .address = 0x10}}));
  // The round trip through the document shows that the new facts are read back as they were
  // written, the repaired text included.
  const auto back = decodeReport(encodeReport(report));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->process, report.process);
  EXPECT_EQ(back->images[0].buildID, report.images[0].buildID);
  EXPECT_EQ(back->images[2].fileNotUsed, report.images[2].fileNotUsed);

  // Replaces all the facts at once. The second report must hold the pid alone, with nothing left
  // over from the first.
  process->facts = ProcessFacts{.pid = 7};
  EXPECT_EQ(reporter(temporary.path()).report(process).process, TalvenorReport::Process{.pid = 7});
}

// A stack is cut where the unwinder says so, and where it gives more frames than the limit;
// one that ends exactly at the limit is not. The walk decides for the threads it has none
// for. Only a Linux capture (one with the process's facts) says so: a saved process's
// document has no such member.
TEST_F(ReporterProcessTest, StacksComeFromTheUnwinderWithWhatItSaysOfTheLimit) {
  process->facts = ProcessFacts{.pid = 7};
  for (std::uint64_t i = 0; i < 4; ++i) {
    process->task->addThread({.state = ThreadRegisters{.pc = 0x1000 + i * 0x100}});
  }
  process->unwound[0] = {{0xA000, 0xA100}, true};
  process->unwound[1] = {{0xB000, 0xB100, 0xB200, 0xB300}, false};  // past the limit
  process->unwound[2] = {{0xC000, 0xC100, 0xC200}, false};
  TalvenorReporter limited = reporter(temporary.path());
  limited.frameLimit = 3;

  const TalvenorReport report = limited.report(process);

  ASSERT_EQ(report.threads.size(), 4U);
  const auto addresses = [&](std::size_t thread) {
    std::vector<std::uint64_t> found;
    for (const TalvenorReport::Frame& frame : report.threads[thread].frames) {
      found.push_back(frame.address);
    }
    return found;
  };
  EXPECT_EQ(addresses(0), (std::vector<std::uint64_t>{0xA000, 0xA100}));
  EXPECT_TRUE(report.threads[0].stackCut);
  EXPECT_EQ(addresses(1), (std::vector<std::uint64_t>{0xB000, 0xB100, 0xB200}));
  EXPECT_TRUE(report.threads[1].stackCut);
  EXPECT_EQ(addresses(2), (std::vector<std::uint64_t>{0xC000, 0xC100, 0xC200}));
  EXPECT_FALSE(report.threads[2].stackCut);
  EXPECT_EQ(addresses(3), (std::vector<std::uint64_t>{0x1300}));
  EXPECT_FALSE(report.threads[3].stackCut);
  EXPECT_EQ(process->unwindCalls,
            (std::vector<std::pair<std::size_t, std::size_t>>{{0, 3}, {1, 3}, {2, 3}, {3, 3}}));

  process->facts.reset();
  const TalvenorReport saved = limited.report(process);
  ASSERT_EQ(saved.threads.size(), 4U);
  for (const TalvenorReport::Thread& thread : saved.threads) {
    EXPECT_FALSE(thread.stackCut) << thread.index;
  }
  EXPECT_EQ(saved.threads[1].frames.size(), 3U) << "cut all the same";
}

// The machine's own registers replace the thread state's names; "exception" stays for the
// crashed-thread rule, and "far" where the thread faulted at an address.
TEST_F(ReporterProcessTest, NativeRegistersReplaceTheThreadStateNames) {
  using Registers = std::map<std::string, std::uint64_t>;
  const Registers native = {{"rip", 0x1010},   {"rsp", 0x7000},     {"rbp", 0x7010}, {"rax", 1},
                            {"eflags", 0x246}, {"fs_base", 0x5000}, {"gs_base", 0}};
  // merge() moves over the entries whose keys `all` lacks, so the native values would win over an
  // extra of the same name. `native` is copied and stays as it is for the next row.
  const auto with = [&native](Registers extra) {
    Registers all = native;
    all.merge(extra);
    return all;
  };
  const ProcessSignal fault{.number = 11, .code = 1, .address = 0x10};
  const ProcessSignal sent{.number = 6, .code = -6, .senderPid = 1, .senderUid = 0};
  // `facts` tells a process that gives no facts from one whose facts lack a signal. The expected
  // registers are the same: "far" is left out when a signal is known and is not a fault, even if
  // that signal carries an address.
  const struct {
    const char* label;
    std::optional<ProcessSignal> signal;
    bool facts;
    Registers crashed;
  } cases[] = {
      {"a fault at an address", fault, true, with({{"exception", 1}, {"far", 0x10}})},
      {"a sent signal", sent, true, with({{"exception", 1}})},
      {"a sent signal with a stray address",
       ProcessSignal{.number = 6, .code = -6, .address = 0x10}, true, with({{"exception", 1}})},
      {"no signal known", std::nullopt, true, with({{"exception", 1}, {"far", 0x10}})},
      {"no facts", std::nullopt, false, with({{"exception", 1}, {"far", 0x10}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The fixture's process is replaced for each row, or threads and facts of the row before would
    // remain in it.
    process = std::make_shared<test::FakeCrashedProcess>();
    const ThreadRegisters state{.fp = 0x7010, .lr = 0x2000, .sp = 0x7000, .pc = 0x1010};
    // A worker that did not fault first: the faulted thread is still the crashed one.
    process->task->addThread(
        {.state = state,
         .exceptionState = mach::ExceptionState{.far = 0, .esr = 0, .exception = 0}});
    // The thread that faulted. Its esr appears in none of the expected maps, as "exception" and
    // "far" are all that is added to native registers.
    process->task->addThread(
        {.state = state,
         .exceptionState = mach::ExceptionState{.far = 0x10, .esr = 0x92000046, .exception = 1}});
    process->task->addThread({.state = state});
    // Threads 0 and 1 get native registers and thread 2 does not, so one report shows both ways of
    // naming them.
    process->native[0] = native;
    process->native[1] = native;
    if (c.facts) {
      process->facts = ProcessFacts{.pid = 1, .signal = c.signal};
    }

    const TalvenorReport report = reporter(temporary.path()).report(process);

    ASSERT_EQ(report.threads.size(), 3U);
    // An exception of 0 is still listed, but without "far": this thread did not fault, so there is
    // no address to tell.
    EXPECT_EQ(report.threads[0].registers, with({{"exception", 0}}));
    EXPECT_FALSE(report.threads[0].isCrashed);
    EXPECT_EQ(report.threads[1].registers, c.crashed);
    EXPECT_TRUE(report.threads[1].isCrashed);
    // No native registers: the thread state's names stay.
    EXPECT_EQ(report.threads[2].registers,
              (Registers{{"fp", 0x7010}, {"lr", 0x2000}, {"pc", 0x1010}, {"sp", 0x7000}}));
  }
}

TEST_F(ReporterProcessTest, FewerSymbolListsLeaveTheRestWithoutSymbols) {
  process->task->addThread({.state = ThreadRegisters{.lr = 0x2000, .pc = 0x1000}});
  process->symbols = {{0x1000, {frame("f")}}, {0x2000, {frame("g")}}};
  // The fake answers for the first address only. The addresses are asked in ascending order, so
  // 0x1000 gets its symbols and 0x2000 goes without, although an entry for it exists.
  process->answerLimit = 1;
  const TalvenorReport report = reporter(temporary.path()).report(process);
  ASSERT_EQ(report.threads.at(0).frames.size(), 2U);
  EXPECT_EQ(report.threads[0].frames[0].symbols.size(), 1U);
  EXPECT_TRUE(report.threads[0].frames[1].symbols.empty());
}

TEST_F(ReporterProcessTest, TheLimitsReachTheBuilder) {
  process->task->addThread({.state = ThreadRegisters{.lr = 0x2000, .pc = 0x1000}});
  process->task->addThread({.state = ThreadRegisters{.lr = 0x4000, .pc = 0x3000}});
  TalvenorReporter limited = reporter(temporary.path());
  // Set on the reporter, which has to hand them on to the builder it makes. Without that, the
  // report would have two threads with two frames each.
  limited.frameLimit = 1;
  limited.threadLimit = 1;
  const TalvenorReport report = limited.report(process);
  ASSERT_EQ(report.threads.size(), 1U);
  EXPECT_EQ(report.threads[0].frames.size(), 1U);
}

TEST_F(ReporterProcessTest, AProcessWithoutImagesStillGivesAReport) {
  process->task->addThread({.state = ThreadRegisters{.pc = 0x1000}});
  // process() and not report(), so that a report without images is also shown to be written to the
  // store.
  const std::optional<TalvenorReport> written = reporter(temporary.path()).process(process);
  ASSERT_TRUE(written);
  EXPECT_TRUE(written->images.empty());
  ASSERT_EQ(written->threads.size(), 1U);
  // Nothing marks this thread as faulted or signalling, so it is taken for being the first.
  EXPECT_TRUE(written->threads[0].isCrashed);
  // No image holds the pc. The frame is kept without an index instead of being dropped or tied to
  // image 0.
  EXPECT_EQ(written->threads[0].frames.at(0).imageIndex, std::nullopt);
  EXPECT_EQ(written->app.executable, std::nullopt);
}

}  // namespace
}  // namespace talvenor
