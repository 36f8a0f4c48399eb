// Kernel core files end to end: real cores of the example host application, left by its
// crashes under `talvenor run --trace`, give through `talvenor capture --core` and through
// `talvenor coredump` (fed as the kernel feeds a core_pattern handler) the report the live
// capture wrote of the same crash; the handler reads /proc of a process the kernel still
// holds, keeps cores that gdb opens, and writes reports only their owner may read; cores
// cut short and files that are no core give a report of what could be read or one line.

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core_files.h"
#include "other_users.h"
#include "program_runner.h"
#include "project_paths.h"
#include "run_modes.h"
#include "scoped_environment.h"
#include "talvenor/report.h"
#include "talvenor/report_json.h"
#include "temp_directory.h"

namespace talvenor {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::Optional;
using ::testing::SizeIs;

using test::kBinaryDir;
using test::kTalvenor;
using test::shellQuote;

// Configured from here but built in a temporary directory, so the test leaves the source tree
// unwritten.
const fs::path kExample = test::kSourceDir / "examples" / "host-app";
const fs::path kProgramSource = test::kSourceDir / "tests" / "tools" / "core_program.c";
// Lives in the build tree rather than a temporary directory, so the tests that need it, and later
// runs, share one build.
const fs::path kProgram = kBinaryDir / "tests" / "core-program";
constexpr const char* kReportFolder = "group.org.talvenor.demo/CrashReports";

// The name goes into the shell line unquoted, so it must be a plain word or path without spaces.
// `command -v` resolves both, which lets the compiler settings be full paths.
bool haveCommand(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Joins the arguments with plain spaces for a failure message. Nothing is quoted, so the text is
// for reading and not for pasting into a shell. A status of -1 means the program did not exit
// normally.
std::string described(const std::vector<std::string>& command, const test::Outcome& outcome) {
  std::string text;
  for (const std::string& argument : command) {
    text += argument + " ";
  }
  return text + "exited " + std::to_string(outcome.status) + "\n" + outcome.out + outcome.err;
}

// The report file a command named on a line "talvenor: crash report PATH" or, for
// capture, as its whole standard output.
std::optional<TalvenorReport> reportNamed(const std::string& text, bool wholeOutput) {
  std::string path;
  // The path is the first line of the output. Without a line feed `find` gives npos, and `substr`
  // then takes the whole text.
  if (wholeOutput) {
    path = text.substr(0, text.find('\n'));
  } else {
    const std::string marker = "talvenor: crash report ";
    // Searches from the end, so the last report named counts when the text names several.
    const auto at = text.rfind(marker);
    if (at == std::string::npos) {
      return std::nullopt;
    }
    path = text.substr(at + marker.size());
    path = path.substr(0, path.find('\n'));
  }
  // A file that cannot be opened reads as an empty text, so a wrong path shows up as a failed
  // decode in the caller and not as an exception here.
  return decodeReport(test::readText(path));
}

// Takes the last entry of the frame's symbol list. A frame without symbols gives an empty name, so
// a frame symbolicated in one report but not in the other compares unequal.
std::string firstSymbol(const TalvenorReport::Frame& frame) {
  return frame.symbols.empty() ? "" : frame.symbols.back().name;
}

using Frames = std::vector<std::pair<std::uint64_t, std::string>>;

// Reduces each frame to its address and one name, in stack order. Two results are equal only when
// depth, order, addresses and names all agree.
Frames framesOf(const TalvenorReport::Thread& thread) {
  Frames frames;
  for (const auto& frame : thread.frames) {
    frames.emplace_back(frame.address, firstSymbol(frame));
  }
  return frames;
}

// Keyed by thread id, so two reports compare equal even when they list their threads in a
// different order.
std::map<std::uint64_t, Frames> framesByThread(const TalvenorReport& report) {
  std::map<std::uint64_t, Frames> threads;
  for (const auto& thread : report.threads) {
    threads[thread.id] = framesOf(thread);
  }
  return threads;
}

// What a report from a core must share with the live capture of the same crash: all but
// the thread names, which a core alone does not carry.
void expectSameCrash(const TalvenorReport& core, const TalvenorReport& live) {
  EXPECT_EQ(core.reason.exceptionName, live.reason.exceptionName);
  EXPECT_EQ(core.reason.signalName, live.reason.signalName);
  EXPECT_EQ(core.reason.codes, live.reason.codes);
  EXPECT_EQ(core.app.executable, live.app.executable);
  const auto coreCrashed = core.crashedThread();
  const auto liveCrashed = live.crashedThread();
  // Both threads are dereferenced below. A failed ASSERT leaves this helper but not the test that
  // called it, so callers carry on with their next check.
  ASSERT_TRUE(coreCrashed.has_value());
  ASSERT_TRUE(liveCrashed.has_value());
  EXPECT_EQ(coreCrashed->id, liveCrashed->id);
  // The crashed thread is the one exception to leaving names out: its name is expected from the
  // core too.
  EXPECT_EQ(coreCrashed->name, liveCrashed->name) << "the process's name names the crashed thread";
  EXPECT_EQ(framesOf(*coreCrashed), framesOf(*liveCrashed));
  EXPECT_EQ(framesByThread(core), framesByThread(live));
  // Either both reports have crumbs or neither has, which is what lets the block below read the
  // live ones after testing the core's alone.
  ASSERT_EQ(core.crumbs.has_value(), live.crumbs.has_value());
  if (core.crumbs) {
    EXPECT_EQ(core.crumbs->runID, live.crumbs->runID);
    EXPECT_EQ(core.crumbs->screen, live.crumbs->screen);
    EXPECT_EQ(core.crumbs->lines, live.crumbs->lines);
  }
  // The loop indexes both lists by the core's size, so the sizes must agree before it starts.
  ASSERT_EQ(core.annotations.size(), live.annotations.size());
  for (std::size_t i = 0; i < core.annotations.size(); ++i) {
    EXPECT_EQ(core.annotations[i].image, live.annotations[i].image);
    EXPECT_EQ(core.annotations[i].message, live.annotations[i].message);
  }
}

// The kernel's arguments for a core: %P %u %g %s %t %c %e.
std::vector<std::string> kernelArguments(std::uint64_t pid, int signal, const std::string& name) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // The order is the contract with the handler: index 5 is %c, the core size limit, and the test
  // of kept cores overwrites it by that index. The value here is 2^64 - 1, which means unlimited.
  return {std::to_string(pid),
          std::to_string(::getuid()),
          std::to_string(::getgid()),
          std::to_string(signal),
          std::to_string(now),
          "18446744073709551615",
          name};
}

// `talvenor coredump ARGS...` with the core on standard input through a pipe.
test::Outcome coredump(const fs::path& core, const std::vector<std::string>& arguments,
                       const fs::path& scratch, const std::vector<std::string>& options = {}) {
  // Options go before the kernel's positional arguments.
  std::vector<std::string> command = {kTalvenor.native(), "coredump"};
  command.insert(command.end(), options.begin(), options.end());
  command.insert(command.end(), arguments.begin(), arguments.end());
  // A shell pipeline ends with the status of its last command, so the outcome carries the
  // handler's status and not that of `cat`. The pipe also means the handler cannot seek in the
  // core, just as with the kernel.
  std::string line = "cat " + shellQuote(core.native()) + " |";
  for (const std::string& argument : command) {
    line += " " + shellQuote(argument);
  }
  // The line is parsed by two shells: runProgram quotes it whole for the outer one, and the inner
  // `sh -c` then sees the quotes added above.
  return test::runProgram({"sh", "-c", line}, scratch);
}

// Returns the first tool not found, or an empty string when all are there. gdb counts as one,
// because the first test ends by opening a kept core with it.
std::string missingBuildTool() {
  for (const char* tool : {"cmake", TALVENOR_C_COMPILER, TALVENOR_CXX_COMPILER, "gdb"}) {
    if (!haveCommand(tool)) {
      return tool;
    }
  }
  return "";
}

// Installs the project into a private prefix, builds the example against it and crashes it once
// per mode. Each crash gives three reports, from the live capture, `capture --core` and
// `coredump`, and the live one is the measure for the other two.
TEST(CoreCaptureTest, CoresOfTheExampleAppGiveTheLiveCapturesReport) {
  ASSERT_TRUE(fs::exists(kTalvenor)) << kTalvenor << " is missing: build the project first";
  if (const std::string tool = missingBuildTool(); !tool.empty()) {
    GTEST_SKIP() << tool << " is not installed";
  }
  std::string why;
  if (!test::coreFileName(why)) {
    GTEST_SKIP() << why;
  }
  const test::TemporaryDirectory temporary;
  const fs::path prefix = temporary.path() / "prefix";
  const fs::path build = temporary.path() / "build";
  // The order matters: the configure step finds the installed package through CMAKE_PREFIX_PATH,
  // so the install comes first, and the build needs the configured tree.
  const std::vector<std::vector<std::string>> steps = {
      {"cmake", "--install", kBinaryDir.native(), "--prefix", prefix.native()},
      {"cmake", "-S", kExample.native(), "-B", build.native(), "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
       "-DCMAKE_PREFIX_PATH=" + prefix.native(),
       std::string("-DCMAKE_C_COMPILER=") + TALVENOR_C_COMPILER,
       std::string("-DCMAKE_CXX_COMPILER=") + TALVENOR_CXX_COMPILER},
      {"cmake", "--build", build.native(), "-j2"},
  };
  for (const auto& step : steps) {
    const test::Outcome outcome = test::runProgram(step, temporary.path());
    ASSERT_EQ(outcome.status, 0) << described(step, outcome);
  }
  // Programs started from here inherit the variable. It is declared after `temporary`, so the old
  // value is back before the directory is removed.
  const test::ScopedEnvironment containers("TALVENOR_CONTAINERS",
                                           (temporary.path() / "containers").native());
  // In a sanitized build AddressSanitizer would otherwise handle these signals itself and end the
  // app with its own report, and it turns core dumps off by default on 64-bit systems. The app has
  // to die of the signal and leave a core.
  const test::ScopedEnvironment sanitizer("ASAN_OPTIONS",
                                          "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:"
                                          "handle_abort=0:disable_coredump=0");
  const fs::path app = build / "host-app";
  const fs::path kept = temporary.path() / "kept";
  struct Case {
    const char* mode;
    int signal;
  };
  // Each mode is the argument handed to the app, next to the signal it must die of. Three
  // different modes end in SIGABRT, so the signal alone does not tell them apart.
  const Case cases[] = {{"segv", SIGSEGV},  {"abort", SIGABRT}, {"assert", SIGABRT},
                        {"throw", SIGABRT}, {"divide", SIGFPE}, {"illegal", SIGILL}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    // One folder per mode keeps the cores and the captured streams apart. The segv folder is read
    // again after the loop.
    const fs::path folder = temporary.path() / c.mode;
    fs::create_directories(folder);
    std::vector<std::string> run = test::talvenorRun(test::RunMode::kTrace);
    // With `exec` the shell is replaced by talvenor, so no shell stands between the run and its
    // exit status.
    std::string line = "exec";
    for (const std::string& argument : run) {
      line += " " + shellQuote(argument);
    }
    line += " " + shellQuote(app.native()) + " " + c.mode;
    int status = 0;
    const auto core = test::runForCore(line, folder, why, &status);
    // The run passes the app's death on in the shell's convention: SIGSEGV is 11, so the segv mode
    // must give 139, and SIGABRT is 6, giving 134.
    EXPECT_EQ(status, 128 + c.signal);
    const auto live = reportNamed(test::readText(folder / "stderr"), false);
    ASSERT_TRUE(live.has_value()) << test::readText(folder / "stderr");
    ASSERT_TRUE(core.has_value()) << why;

    const std::vector<std::string> capture = {kTalvenor.native(), "capture", "--core",
                                              core->native()};
    const test::Outcome captured = test::runProgram(capture, temporary.path());
    ASSERT_EQ(captured.status, 0) << described(capture, captured);
    const auto fromCore = reportNamed(captured.out, true);
    ASSERT_TRUE(fromCore.has_value()) << captured.out;
    {
      // The extra block ends this trace before the handler's checks, so their failures are not
      // labelled with the output of `capture`.
      SCOPED_TRACE("capture --core: " + captured.err);
      expectSameCrash(*fromCore, *live);
    }
    // The C library's assertion text must have been recovered from the core's memory and become
    // the headline. The other modes have no such text to look for.
    if (std::string(c.mode) == "assert") {
      EXPECT_THAT(fromCore->headline(), Optional(HasSubstr("Assertion `")));
    }

    // The handler, fed the same core as the kernel would feed it, once the process is gone.
    const auto crashed = live->crashedThread();
    ASSERT_TRUE(crashed.has_value());
    // Just one mode keeps its core, so the folder must hold exactly one file after the loop.
    const std::vector<std::string> options =
        std::string(c.mode) == "segv" ? std::vector<std::string>{"--keep-cores", kept.native()}
                                      : std::vector<std::string>{};
    // The crashed thread's id is passed as the process id. On Linux the two are equal for a
    // process's main thread.
    const test::Outcome handled = coredump(
        *core, kernelArguments(crashed->id, c.signal, "host-app"), temporary.path(), options);
    ASSERT_EQ(handled.status, 0) << handled.err;
    const auto fromHandler = reportNamed(handled.err, false);
    ASSERT_TRUE(fromHandler.has_value()) << handled.err;
    SCOPED_TRACE("coredump: " + handled.err);
    expectSameCrash(*fromHandler, *live);
  }

  // The kept core, unpacked, is a core gdb reads.
  const auto keptCores = test::namesIn(kept);
  ASSERT_THAT(keptCores, SizeIs(1));
  const fs::path unpacked = temporary.path() / "unpacked-core";
  // Needs a shell for the redirection. `gunzip -c` writes to standard output and leaves the kept
  // file in place.
  const std::vector<std::string> gunzip = {"sh", "-c",
                                           "gunzip -c " +
                                               shellQuote((kept / keptCores[0]).native()) + " > " +
                                               shellQuote(unpacked.native())};
  ASSERT_EQ(test::runProgram(gunzip, temporary.path()).status, 0);
  // Passed an unlimited core size, the handler must have kept the core whole, so the unpacked size
  // equals that of the file from the segv run.
  EXPECT_EQ(fs::file_size(unpacked), fs::file_size(temporary.path() / "segv" / "core"));
  // `-nx` keeps the user's gdb settings out, and `-iex` runs before the files are loaded, so
  // debuginfod is off before gdb could ask it for symbols.
  const std::vector<std::string> gdb = {
      "gdb", "-batch", "-nx",        "-iex",           "set debuginfod enabled off",
      "-ex", "bt",     app.native(), unpacked.native()};
  const test::Outcome backtrace = test::runProgram(gdb, temporary.path());
  EXPECT_EQ(backtrace.status, 0) << described(gdb, backtrace);
  EXPECT_THAT(backtrace.out, HasSubstr("#0 ")) << described(gdb, backtrace);
  // Reaching `main` by name shows that gdb could walk the stack and match the core to the app, not
  // merely open the file.
  EXPECT_THAT(backtrace.out, HasSubstr("main (")) << described(gdb, backtrace);
}

// Returns an error text, empty on success. The compiler writes to the path it is handed and not to
// kProgram, because the result is renamed into place only once the compilation has succeeded.
std::string buildProgram() {
  return test::buildProgramOnce(kProgram, {kProgramSource}, [](const std::string& output) {
    return std::string(TALVENOR_C_COMPILER) + " -g -O1 -pthread -o " + shellQuote(output) + " " +
           shellQuote(kProgramSource.native());
  });
}

// A process that stays, standing for one the kernel holds while its core streams by. Its
// first argument is longer than the 79 bytes of its command line a core keeps.
const std::string kLongArgument(100, 'a');

// The constructor returns once the program has written something to its standard output, so a user
// of the object finds it past its start-up and not halfway through `exec`.
class WaitingProgram {
 public:
  explicit WaitingProgram(const fs::path& folder) {
    const std::string ready = (folder / "ready").native();
    pid_ = ::fork();
    if (pid_ == 0) {
      // The redirected stream survives `exec`, so whatever the program prints lands in the file
      // the parent polls.
      std::freopen(ready.c_str(), "w", stdout);
      ::execl(kProgram.c_str(), kLongArgument.c_str(), "wait", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Waits at most 1000 times 10 ms, about ten seconds. When the time runs out the constructor
    // still returns, and the checks of the test must notice.
    for (int tries = 0; tries < 1000 && test::readText(ready).empty(); ++tries) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~WaitingProgram() {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Feeds one core of a live process to the handler under three process ids. Thread names and the
// full command line may come from /proc only when the id belongs to the core's own process;
// otherwise the report must make do with the core.
TEST(CoreCaptureTest, CoredumpNamesThreadsFromProcOnlyWhileItIsTheCoresProcess) {
  if (const std::string error = buildProgram(); !error.empty()) {
    FAIL() << error;
  }
  if (!haveCommand("gcore")) {
    GTEST_SKIP() << "gcore (gdb) is not installed: it dumps the core of a live process here";
  }
  const test::TemporaryDirectory temporary;
  const test::ScopedEnvironment containers("TALVENOR_CONTAINERS",
                                           (temporary.path() / "containers").native());
  // Must stay alive through the loop below, since the first case reads its /proc entry.
  const WaitingProgram program(temporary.path());
  const fs::path prefix = temporary.path() / "core";
  const std::vector<std::string> gcore = {"gcore", "-o", prefix.native(),
                                          std::to_string(program.pid())};
  const test::Outcome dumped = test::runProgram(gcore, temporary.path());
  // gcore appends a dot and the process id to the prefix, so process 4321 leaves `core.4321`.
  const fs::path core = prefix.native() + "." + std::to_string(program.pid());
  // Judged by the file and not by the exit status: a machine may forbid attaching to the process,
  // and that is no failure of the handler.
  if (!fs::exists(core)) {
    GTEST_SKIP() << "gcore could not dump the process: " << dumped.err;
  }
  struct Case {
    const char* name;
    pid_t pid;
    bool namesFromProc;
  };
  // The second id is the test's own process, alive but not the one dumped. The third, 1073741808,
  // lies above the highest process id Linux hands out (4194304), so no process can have it.
  const Case cases[] = {
      {"the process itself", program.pid(), true},
      {"another process under that id", ::getpid(), false},
      {"a process that is gone", 0x3FFFFFF0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const test::Outcome outcome =
        coredump(core, kernelArguments(static_cast<std::uint64_t>(c.pid), SIGSEGV, "core-program"),
                 temporary.path());
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    const auto report = reportNamed(outcome.err, false);
    ASSERT_TRUE(report.has_value()) << outcome.err;
    ASSERT_THAT(report->threads, SizeIs(2));
    std::vector<std::optional<std::string>> names;
    for (const auto& thread : report->threads) {
      names.push_back(thread.name);
    }
    ASSERT_TRUE(report->process.has_value());
    const auto& commandLine = report->process->commandLine;
    ASSERT_TRUE(commandLine.has_value());
    ASSERT_FALSE(commandLine->empty());
    if (c.namesFromProc) {
      // The order of the threads is left open; what matters is that both names are there.
      EXPECT_THAT(names, ::testing::UnorderedElementsAre(Optional(std::string("core-program")),
                                                         Optional(std::string("waiter"))));
      EXPECT_THAT(*commandLine, ::testing::ElementsAre(kLongArgument, "wait"));
    } else {
      // At least one thread must be nameless. Not every one need be, because the crashed thread
      // can still take the process's name.
      EXPECT_THAT(names, ::testing::Contains(std::optional<std::string>()));
      // The core's own, cut at 80 bytes.
      ASSERT_THAT(*commandLine, SizeIs(1));
      // The 100 letters alone overrun the core's field, so the second argument, "wait", is lost
      // and a single shortened argument remains.
      EXPECT_LE(commandLine->front().size(), 80u);
      EXPECT_TRUE(kLongArgument.starts_with(commandLine->front()));
    }
    // Expected in all three cases, so the path must be found without /proc as well.
    EXPECT_THAT(report->process->executablePath, Optional(kProgram.native()));
  }
}

// Truncates copies of a real core at chosen lengths and gives each to both commands. Where enough
// is left, a report must come out with a notice of the cut; where it is not, both must fail with
// one line.
TEST(CoreCaptureTest, CoresCutShortOrThatAreNoCoresGiveAReportOrOneLine) {
  if (const std::string error = buildProgram(); !error.empty()) {
    FAIL() << error;
  }
  const test::TemporaryDirectory temporary;
  std::string why;
  const auto core =
      test::runForCore("exec " + shellQuote(kProgram.native()) + " segv", temporary.path(), why);
  if (!core) {
    GTEST_SKIP() << why;
  }
  const test::ScopedEnvironment containers("TALVENOR_CONTAINERS",
                                           (temporary.path() / "containers").native());
  const fs::path reports = temporary.path() / "containers" / kReportFolder;
  const fs::path kept = temporary.path() / "kept";
  const std::uintmax_t size = fs::file_size(*core);
  const fs::path notACore = temporary.path() / "text";
  test::writeText(notACore, "not a core\n");
  struct Case {
    const char* name;
    fs::path input;
    std::uintmax_t length;
    bool report;
  };
  // A 64-bit ELF header takes 64 bytes and a program header 56, so 40 ends inside the first and
  // 100 inside the second, which would run to 120. The text file is exactly 11 bytes long, so
  // resizing leaves it as it is.
  const Case cases[] = {
      {"a core cut at its header", *core, 40, false},
      {"a core cut in its program headers", *core, 100, false},
      {"a core cut in its notes", *core, 3000, true},
      {"a core cut in its memory", *core, size / 3, true},
      {"a core cut before its last page", *core, size - 4096, true},
      {"a text file", notACore, 11, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path input = temporary.path() / "input";
    // Cuts a copy, because the later cases start from the whole core again.
    fs::copy_file(c.input, input, fs::copy_options::overwrite_existing);
    fs::resize_file(input, c.length);
    // Removes what the previous case kept, so the counts below are for this case alone.
    fs::remove_all(kept);

    const test::Outcome handled = coredump(input, kernelArguments(1, SIGSEGV, "core-program"),
                                           temporary.path(), {"--keep-cores", kept.native()});
    const std::vector<std::string> capture = {kTalvenor.native(), "capture", "--core",
                                              input.native()};
    const test::Outcome captured = test::runProgram(capture, temporary.path());
    // The two commands announce the cut in different words, the handler having read a stream and
    // `capture` a file. Both still exit with 0, and the handler keeps the shortened core too.
    if (c.report) {
      EXPECT_EQ(handled.status, 0) << handled.err;
      EXPECT_THAT(handled.err, HasSubstr("ended early"));
      const auto fromHandler = reportNamed(handled.err, false);
      ASSERT_TRUE(fromHandler.has_value()) << handled.err;
      EXPECT_THAT(fromHandler->threads, Not(IsEmpty()));
      EXPECT_EQ(captured.status, 0) << captured.err;
      EXPECT_THAT(captured.err, HasSubstr("cut short"));
      EXPECT_TRUE(reportNamed(captured.out, true).has_value()) << captured.out;
      EXPECT_THAT(test::namesIn(kept), SizeIs(1));
    } else {
      // Exactly one line feed means exactly one line of error, without a usage text or a second
      // message.
      for (const test::Outcome* outcome : {&handled, &captured}) {
        EXPECT_EQ(outcome->status, 2) << outcome->err;
        EXPECT_EQ(std::count(outcome->err.begin(), outcome->err.end(), '\n'), 1) << outcome->err;
        EXPECT_THAT(outcome->err, HasSubstr("talvenor: "));
      }
      // Accepts a folder that was never created as well as one left empty.
      EXPECT_FALSE(fs::exists(kept) && !test::namesIn(kept).empty()) << "a kept core of no core";
    }
  }
}

TEST(CoreCaptureTest, CoredumpWritesReportsAndCoresOnlyTheirOwnerMayRead) {
  if (const std::string error = buildProgram(); !error.empty()) {
    FAIL() << error;
  }
  const test::TemporaryDirectory temporary;
  std::string why;
  const auto core =
      test::runForCore("exec " + shellQuote(kProgram.native()) + " segv", temporary.path(), why);
  if (!core) {
    GTEST_SKIP() << why;
  }
  const test::ScopedEnvironment containers("TALVENOR_CONTAINERS",
                                           (temporary.path() / "containers").native());
  const fs::path kept = temporary.path() / "kept";
  // Whatever umask it was started with.
  const test::Outcome handled = coredump(*core, kernelArguments(1, SIGSEGV, "core-program"),
                                         temporary.path(), {"--keep-cores", kept.native()});
  ASSERT_EQ(handled.status, 0) << handled.err;
  // The path itself is needed here and not the decoded report, so the search of reportNamed is
  // repeated.
  const std::string marker = "talvenor: crash report ";
  const auto at = handled.err.rfind(marker);
  ASSERT_NE(at, std::string::npos) << handled.err;
  std::string report = handled.err.substr(at + marker.size());
  report = report.substr(0, report.find('\n'));
  const auto keptCores = test::namesIn(kept);
  ASSERT_THAT(keptCores, SizeIs(1));
  const auto modeOf = [](const fs::path& path) {
    // Zeroed first, so a path that cannot be examined gives mode 0, which matches none of the
    // modes expected below.
    struct stat status {};
    ::stat(path.c_str(), &status);
    // Drops the file type but keeps the set-id and sticky bits, so one of those being set would
    // fail the comparison as well.
    return status.st_mode & 07777;
  };
  EXPECT_EQ(modeOf(report), 0600u);
  EXPECT_EQ(modeOf(fs::path(report).parent_path()), 0700u);
  EXPECT_EQ(modeOf(kept), 0700u);
  EXPECT_EQ(modeOf(kept / keptCores[0]), 0600u);
}

// The name the handler keeps the core of these kernel arguments under.
std::string keptName(const std::vector<std::string>& arguments) {
  return "core." + arguments[6] + "." + arguments[0] + "." + arguments[4] + ".gz";
}

// Where the core cannot be kept safely, the handler keeps none and goes on: the report
// is written as ever, and one line after the report's own says why the core is not kept.
void expectReportWithoutKeptCore(const test::Outcome& handled, const fs::path& folder) {
  EXPECT_EQ(handled.status, 0) << handled.err;
  EXPECT_TRUE(reportNamed(handled.err, false).has_value()) << handled.err;
  std::vector<std::string> notKept;
  std::size_t reportLine = std::string::npos;
  std::size_t lineNumber = 0;
  for (std::size_t start = 0; start < handled.err.size(); ++lineNumber) {
    const std::size_t end = std::min(handled.err.find('\n', start), handled.err.size());
    const std::string line = handled.err.substr(start, end - start);
    if (line.starts_with("talvenor: crash report ")) {
      reportLine = lineNumber;
    }
    if (line.find("core") != std::string::npos && line.find("kept") != std::string::npos) {
      notKept.push_back(line);
      EXPECT_GT(lineNumber, reportLine) << "after the report's line:\n" << handled.err;
    }
    start = end + 1;
  }
  ASSERT_THAT(notKept, SizeIs(1)) << handled.err;
  EXPECT_THAT(notKept[0],
              ::testing::StartsWith("talvenor: cannot keep the core in " + folder.native()));
  EXPECT_THAT(notKept[0], ::testing::EndsWith("; the core is not kept"));
}

class CoreCaptureUnkeptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string error = buildProgram(); !error.empty()) {
      FAIL() << error;
    }
    std::string why;
    core_ = test::runForCore("exec " + shellQuote(kProgram.native()) + " segv", root(), why);
    if (!core_) {
      GTEST_SKIP() << why;
    }
    // Standing for a folder such as /etc, which no kept core may enter.
    fs::create_directory(root() / "etc");
  }

  const fs::path& root() const { return temporary_.path(); }

  test::Outcome keepIn(const fs::path& folder) const {
    return coredump(*core_, arguments_, root(), {"--keep-cores", folder.native()});
  }

  const test::TemporaryDirectory temporary_;
  const test::ScopedEnvironment containers_{"TALVENOR_CONTAINERS",
                                            (temporary_.path() / "containers").native()};
  std::optional<fs::path> core_;
  const std::vector<std::string> arguments_ = kernelArguments(1, SIGSEGV, "core-program");
};

TEST_F(CoreCaptureUnkeptTest, NoCoreIsKeptUnlessItsFolderIsTheHandlersOwnAndPrivate) {
  fs::create_directory_symlink(root() / "etc", root() / "link-to-etc");
  fs::create_directory(root() / "open");
  fs::permissions(root() / "open", fs::perms(0755));
  fs::create_directory(root() / "taken");
  fs::permissions(root() / "taken", fs::perms(0700));
  test::writeText(root() / "taken" / keptName(arguments_), "an older core");
  fs::create_directory(root() / "planted");
  fs::permissions(root() / "planted", fs::perms(0700));
  fs::create_symlink(root() / "etc" / "written", root() / "planted" / keptName(arguments_));
  const struct {
    const char* name;
    fs::path folder;
    fs::path watched;  // holds what it held before
    std::vector<std::string> names;
  } cases[] = {
      {"the folder is a link", root() / "link-to-etc", root() / "etc", {}},
      {"the folder is open to others", root() / "open", root() / "open", {}},
      {"the name is taken", root() / "taken", root() / "taken", {keptName(arguments_)}},
      {"a link in the name's place", root() / "planted", root() / "etc", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectReportWithoutKeptCore(keepIn(c.folder), c.folder);
    EXPECT_EQ(test::namesIn(c.watched), c.names);
  }
  EXPECT_EQ(test::readText(root() / "taken" / keptName(arguments_)), "an older core");
  EXPECT_EQ(test::modeOf(root() / "open"), 0755u);
}

TEST_F(CoreCaptureUnkeptTest, NoCoreIsKeptInAFolderOrThroughALinkOfAnotherUser) {
  if (!test::runningAsRoot()) {
    GTEST_SKIP() << "giving a file to another user takes root";
  }
  constexpr uid_t stranger = 54321;
  fs::create_directory(root() / "theirs");
  fs::permissions(root() / "theirs", fs::perms(0700));
  ASSERT_EQ(::chown((root() / "theirs").c_str(), stranger, stranger), 0);
  fs::create_directory_symlink(root() / "etc", root() / "their-link");
  ASSERT_EQ(::lchown((root() / "their-link").c_str(), stranger, stranger), 0);
  const struct {
    const char* name;
    fs::path folder;
    fs::path watched;  // stays empty
  } cases[] = {
      {"their folder", root() / "theirs", root() / "theirs"},
      {"their link on the way", root() / "their-link" / "cores", root() / "etc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectReportWithoutKeptCore(keepIn(c.folder), c.folder);
    EXPECT_THAT(test::namesIn(c.watched), IsEmpty());
  }
}

// Two bounds are tested apart: the process's limit counts bytes of the core before compression,
// while --keep-cores-max counts bytes of the compressed file.
TEST(CoreCaptureTest, KeptCoresStayWithinTheProcesssLimitAndTheirOwnCap) {
  if (const std::string error = buildProgram(); !error.empty()) {
    FAIL() << error;
  }
  const test::TemporaryDirectory temporary;
  std::string why;
  const auto core =
      test::runForCore("exec " + shellQuote(kProgram.native()) + " segv", temporary.path(), why);
  if (!core) {
    GTEST_SKIP() << why;
  }
  const test::ScopedEnvironment containers("TALVENOR_CONTAINERS",
                                           (temporary.path() / "containers").native());
  const std::string whole = test::readText(*core);
  struct Case {
    const char* name;
    const char* limit;  // %c
    const char* maximum;
    // A 0 means that something is kept but its length cannot be told beforehand, since it depends
    // on how well the core compresses.
    std::optional<std::size_t> keptBytes;  // of the core; absent: none kept
    std::uintmax_t fileCap;
  };
  // 1073741824 is 2^30, the same as the file cap beside it. With the limit of 8192 the unpacked
  // core must have exactly 8192 bytes; with the cap of 20000 it is the packed file that may not be
  // larger.
  const Case cases[] = {
      {"unlimited", "18446744073709551615", "1073741824", whole.size(), 1u << 30},
      {"the process's own limit", "8192", "1073741824", 8192, 1u << 30},
      {"a limit of 0", "0", "1073741824", std::nullopt, 0},
      {"the compressed cap", "18446744073709551615", "20000", 0, 20000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case names hold spaces and an apostrophe, so these paths also depend on the quoting at
    // both shell levels.
    const fs::path kept = temporary.path() / "kept" / c.name;
    auto arguments = kernelArguments(1, SIGSEGV, "core-program");
    arguments[5] = c.limit;
    const test::Outcome handled =
        coredump(*core, arguments, temporary.path(),
                 {"--keep-cores", kept.native(), "--keep-cores-max", c.maximum});
    ASSERT_EQ(handled.status, 0) << handled.err;
    // Checked before the kept core, because the report is due in each case, even when the limit of
    // 0 forbids keeping anything.
    EXPECT_TRUE(reportNamed(handled.err, false).has_value()) << handled.err;
    if (!c.keptBytes) {
      EXPECT_FALSE(fs::exists(kept) && !test::namesIn(kept).empty());
      continue;
    }
    const auto files = test::namesIn(kept);
    ASSERT_THAT(files, SizeIs(1));
    const fs::path file = kept / files[0];
    EXPECT_LE(fs::file_size(file), c.fileCap);
    const fs::path unpacked = temporary.path() / "unpacked";
    const test::Outcome gunzip = test::runProgram(
        {"sh", "-c",
         "gunzip -c " + shellQuote(file.native()) + " > " + shellQuote(unpacked.native())},
        temporary.path());
    ASSERT_EQ(gunzip.status, 0) << gunzip.err << " (a gzip stream that was not ended)";
    const std::string unpackedText = test::readText(unpacked);
    // A shortened core must be an unaltered beginning of the original, with nothing skipped or
    // rewritten.
    EXPECT_TRUE(whole.starts_with(unpackedText)) << "the start of the core as it came";
    if (*c.keptBytes != 0) {
      EXPECT_EQ(unpackedText.size(), *c.keptBytes);
    } else {
      // Under the cap the length can only be bracketed: something was kept, but not everything.
      EXPECT_GT(unpackedText.size(), 0u);
      EXPECT_LT(unpackedText.size(), whole.size());
    }
  }
}

// Wrong input and contradictory options must both end with status 2 and a single line that names
// the cause.
TEST(CoreCaptureTest, CaptureRefusesWhatItCannotTakeAsACore) {
  const test::TemporaryDirectory temporary;
  const fs::path text = temporary.path() / "text";
  // 101 bytes, more than the 64 of an ELF header, so the file is refused for its content and not
  // for being too short.
  test::writeText(text, std::string(100, 'x') + "\n");
  const fs::path corpse = test::kBinaryDir / "demo" / "corpse" / "corpse.json";
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    const char* says;
  };
  const Case cases[] = {
      {"a text file", {"--core", text.native()}, "not an ELF file"},
      {"a folder", {"--core", temporary.path().native()}, "Is a directory"},
      {"nothing there", {"--core", (temporary.path() / "none").native()}, "No such file"},
      {"a corpse and a core", {corpse.native(), "--core", text.native()}, "not both"},
      {"--executable without --core",
       {corpse.native(), "--executable", text.native()},
       "--executable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> command = {kTalvenor.native(), "capture"};
    command.insert(command.end(), c.arguments.begin(), c.arguments.end());
    const test::Outcome outcome = test::runProgram(command, temporary.path());
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << outcome.err;
    EXPECT_THAT(outcome.err, HasSubstr(c.says));
  }
}

}  // namespace
}  // namespace talvenor
