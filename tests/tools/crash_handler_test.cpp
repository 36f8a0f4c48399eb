// The crash handler of the host library end to end, in a program that links it and runs
// without `talvenor run`: stack overflows, a handler process that has gone or does not
// answer, handlers the program installs itself, two threads crashing at once, a crash in a
// signal handler, and a debugger or tracer on the program.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "program_runner.h"
#include "project_paths.h"
#include "run_reports.h"
#include "scoped_environment.h"
#include "talvenor/report.h"
#include "talvenor/report_json.h"
#include "temp_directory.h"

namespace talvenor {
namespace {

namespace fs = std::filesystem;
using std::chrono::steady_clock;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

const fs::path kProgramSource = test::kSourceDir / "tests" / "tools" / "crash_handler_program.c";
const fs::path kProgram = test::kBinaryDir / "tests" / "crash_handler_program";
const fs::path kHandler = test::kBinaryDir / "tools" / "talvenor-handler";
constexpr const char* kReportFolder = "group.org.talvenor.demo/CrashReports";
// Far beyond any healthy run, even under sanitizers on a loaded machine: only a hang
// reaches it.
constexpr auto kHangLimit = std::chrono::seconds(60);

// The test program at `program`, linked with `flags` too ("-static" for a static one, with
// the option the library's link options give such a program).
std::string buildProgram(const fs::path& program = kProgram, const std::string& flags = "") {
  std::vector<fs::path> sources = test::kCrashHandlerSources;
  sources.push_back(kProgramSource);
  return test::buildProgramOnce(program, sources, [&sources, flags](const std::string& output) {
    const fs::path library = test::kSourceDir / "library";
    return "cc " + flags + " -g -O1 -fno-omit-frame-pointer -pthread -Wno-infinite-recursion -I" +
           test::shellQuote((library / "include").native()) + " -I" +
           test::shellQuote((library / "src").native()) + " -I" +
           test::shellQuote((test::kSourceDir / "platform" / "crashhandler" / "include").native()) +
           " -DTALVENOR_DEFAULT_LIBEXEC='\"/nonexistent\"' -o " + test::shellQuote(output) +
           test::shellQuoted(sources);
  });
}

bool haveCommand(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// The parent of the process at `process` (its /proc folder), or 0.
pid_t parentOf(const fs::path& process) {
  const std::string stat = test::readText(process / "stat");
  const auto close = stat.rfind(')');
  int parent = 0;
  return close != std::string::npos && std::sscanf(stat.c_str() + close, ") %*c %d", &parent) == 1
             ? parent
             : 0;
}

// The handler processes serving programs started with this test's report location. A
// handler's child that has not yet called exec (the symbolizer server it is starting) still
// runs the handler's executable: only processes whose parent is not one count.
std::vector<pid_t> handlerProcesses(const std::string& containers) {
  std::map<pid_t, pid_t> candidates;  // pid, its parent
  std::error_code error;
  for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().native();
    if (name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    std::error_code unreadable;
    const fs::path executable = fs::read_symlink(it->path() / "exe", unreadable);
    if (unreadable || executable != fs::canonical(kHandler)) {
      continue;
    }
    const std::string environment = test::readText(it->path() / "environ");
    if (environment.find("TALVENOR_CONTAINERS=" + containers + '\0') != std::string::npos) {
      candidates[static_cast<pid_t>(std::stol(name))] = parentOf(it->path());
    }
  }
  std::vector<pid_t> found;
  for (const auto& [pid, parent] : candidates) {
    if (!candidates.contains(parent)) {
      found.push_back(pid);
    }
  }
  return found;
}

class CrashHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kHandler)) << kHandler << " is missing: build the project first";
    if (!haveCommand("cc")) {
      GTEST_SKIP() << "cc is not installed; the test program is compiled at test time";
    }
    ASSERT_EQ(buildProgram(), "");
  }

  fs::path reportFolder() const { return containers() / kReportFolder; }
  fs::path containers() const { return temporary_.path() / "containers"; }

  test::Outcome run(const std::vector<std::string>& command) const {
    return test::runProgram(command, temporary_.path());
  }

  test::TemporaryDirectory temporary_;
  test::ScopedEnvironment containers_{"TALVENOR_CONTAINERS", containers().native()};
  test::ScopedEnvironment handler_{"TALVENOR_HANDLER", kHandler.native()};
  test::ScopedEnvironment extension_{"TALVENOR_EXTENSION",
                                     (test::kBinaryDir / "OrvelleCrashReporter.appex").native()};
};

// The kernel cannot run a signal handler on an exhausted stack: only a thread with an
// alternate stack gets its overflow reported, the main thread through the start and any
// other through the thread set-up.
TEST_F(CrashHandlerTest, ReportsStackOverflowsOnTheOverflowingThread) {
  for (const char* mode : {"overflow-main", "overflow-thread"}) {
    SCOPED_TRACE(mode);
    const std::set<fs::path> before = test::entriesOf(reportFolder());
    const test::Outcome outcome = run({kProgram.native(), mode});
    EXPECT_EQ(outcome.status, 128 + SIGSEGV) << outcome.err;
    const auto report = test::newReport(reportFolder(), before, outcome.err);
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(report->reason.exceptionName, "EXC_BAD_ACCESS");
    const auto crashed = report->crashedThread();
    ASSERT_TRUE(crashed.has_value());
    const std::vector<std::string> functions = test::frameNames(*crashed);
    ASSERT_GE(functions.size(), 2u);
    EXPECT_EQ(functions[0], "overflow");
    EXPECT_EQ(functions[1], "overflow");
  }
}

TEST_F(CrashHandlerTest, OneReportWhenTwoThreadsCrashAtOnce) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::set<fs::path> before = test::entriesOf(reportFolder());
    const test::Outcome outcome = run({kProgram.native(), "two-threads"});
    EXPECT_EQ(outcome.status, 128 + SIGSEGV) << outcome.err;
    const auto report = test::newReport(reportFolder(), before, outcome.err);
    ASSERT_TRUE(report.has_value());
    const auto crashed = report->crashedThread();
    ASSERT_TRUE(crashed.has_value());
    EXPECT_THAT(test::frameNames(*crashed), testing::Contains("fault"));
  }
}

// Each process makes a channel of its own at its crash, so processes of one family
// crashing at once take no answer of another's: each is reported as itself, and each dies
// of its own signal. Under `talvenor run` as under a handler process of the program's own.
TEST_F(CrashHandlerTest, ForkedChildrenCrashingAtOnceAreEachReportedAsThemselves) {
  const std::vector<std::string> direct = {kProgram.native(), "fork-crashes"};
  std::vector<std::string> underRun = {test::kTalvenor.native(), "run", "--"};
  underRun.insert(underRun.end(), direct.begin(), direct.end());
  for (const auto& command : {direct, underRun}) {
    SCOPED_TRACE(command[0]);
    const std::set<fs::path> before = test::entriesOf(reportFolder());
    const test::Outcome outcome = run(command);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    std::set<std::uint64_t> children;
    std::istringstream lines(outcome.out);
    for (std::string word, pid, signal; lines >> word >> pid >> signal;) {
      EXPECT_EQ(signal, std::to_string(SIGSEGV)) << outcome.out;
      children.insert(std::stoull(pid));
    }
    ASSERT_EQ(children.size(), 4u) << outcome.out;
    std::set<std::uint64_t> reported;
    for (const fs::path& file : test::entriesOf(reportFolder())) {
      if (before.contains(file)) {
        continue;
      }
      EXPECT_NE(test::crashLineOf(outcome.err, file), "") << outcome.err;
      const auto report = decodeReport(test::readText(file));
      ASSERT_TRUE(report.has_value());
      const auto crashed = report->crashedThread();
      ASSERT_TRUE(crashed.has_value());
      reported.insert(crashed->id);  // a forked child's one thread: the child's pid
    }
    EXPECT_EQ(reported, children);
  }
}

// `talvenor run` of a shell running `count` copies of the program in wait-fault mode at
// once: the run's pid and the pids the programs printed once all are waiting. With
// `closing`, each copy starts with the descriptor of the run's handler process closed, as
// a program that closes what it inherits does.
struct WaitingRun {
  pid_t run = -1;
  std::vector<pid_t> programs;
};

WaitingRun startWaitingRun(int count, bool closing = false) {
  const std::string program = test::shellQuote(kProgram.native());
  std::string script;
  for (int i = 0; i < count; ++i) {
    script += closing ? "(eval \"exec ${TALVENOR_HANDLER_FD%%:*}>&-\"; exec " + program +
                            " wait-fault) & "
                      : program + " wait-fault & ";
  }
  script += "wait";
  int out[2];
  if (::pipe(out) != 0) {
    return {};
  }
  WaitingRun started;
  started.run = ::fork();
  if (started.run == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::execl(test::kTalvenor.c_str(), test::kTalvenor.c_str(), "run", "--", "/bin/sh", "-c",
            script.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string said;
  while (started.programs.size() < static_cast<std::size_t>(count)) {
    char buffer[256];
    const ssize_t got = ::read(out[0], buffer, sizeof buffer);
    if (got <= 0) {
      break;
    }
    said.append(buffer, static_cast<std::size_t>(got));
    started.programs.clear();
    std::istringstream lines(said);
    for (std::string word, pid; lines >> word >> pid;) {
      started.programs.push_back(static_cast<pid_t>(std::stol(pid)));
    }
  }
  ::close(out[0]);
  return started;
}

// Waits until the process has gone (it is not this process's child), at most the hang
// limit; true when it has.
bool awaitGone(pid_t pid) {
  const auto deadline = steady_clock::now() + kHangLimit;
  while (::kill(pid, 0) == 0 && steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return ::kill(pid, 0) != 0;
}

// `talvenor run` starts one handler process before the program, and every process of the
// run reaches it instead of starting its own, also one that closed the descriptor it
// inherited for it; it ends with the run.
TEST_F(CrashHandlerTest, OneHandlerProcessServesAWholeRun) {
  for (const bool closing : {false, true}) {
    SCOPED_TRACE(closing ? "the descriptor closed" : "the descriptor inherited");
    const std::set<fs::path> before = test::entriesOf(reportFolder());
    const WaitingRun started = startWaitingRun(3, closing);
    ASSERT_EQ(started.programs.size(), 3u);
    EXPECT_EQ(handlerProcesses(containers().native()).size(), 1u);
    for (const pid_t waiting : started.programs) {
      ::kill(waiting, SIGUSR1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(started.run, &status, 0), started.run);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::set<std::uint64_t> reported;
    for (const fs::path& file : test::entriesOf(reportFolder())) {
      if (before.contains(file)) {
        continue;
      }
      const auto report = decodeReport(test::readText(file));
      ASSERT_TRUE(report.has_value());
      const auto crashed = report->crashedThread();
      ASSERT_TRUE(crashed.has_value());
      reported.insert(crashed->id);
    }
    EXPECT_EQ(reported, std::set<std::uint64_t>(started.programs.begin(), started.programs.end()));
    EXPECT_THAT(handlerProcesses(containers().native()), IsEmpty());
  }
}

// With `talvenor run` killed, its handler process ends too, and a process of the run that
// crashes then dies of its signal at once, unreported.
TEST_F(CrashHandlerTest, TheRunsHandlerProcessEndsWithTheRun) {
  const WaitingRun started = startWaitingRun(1);
  ASSERT_EQ(started.programs.size(), 1u);
  const std::vector<pid_t> handlers = handlerProcesses(containers().native());
  ASSERT_EQ(handlers.size(), 1u);
  ::kill(started.run, SIGKILL);
  ::waitpid(started.run, nullptr, 0);
  EXPECT_TRUE(awaitGone(handlers[0]));
  ::kill(started.programs[0], SIGUSR1);
  EXPECT_TRUE(awaitGone(started.programs[0]));
  EXPECT_THAT(test::entriesOf(reportFolder()), IsEmpty());
}

// The program's own handlers are called first, whenever they were installed: a handler that
// recovers costs nothing, and one that gives up, however it does, leaves the crash it was
// called for reported, the program ending as it would have.
TEST_F(CrashHandlerTest, HandlersOfTheProgramGoFirstAndTheirCrashesAreReported) {
  const struct {
    const char* mode;
    int status;
    bool reported;
  } cases[] = {
      {"handler-before", 0, false},
      {"handler-after", 0, false},
      {"after-recovers", 0, false},
      // Giving up by calling the handler it replaced, as a language runtime does.
      {"handler-chains", 128 + SIGSEGV, true},
      {"after-reraises", 128 + SIGSEGV, true},
      {"after-returns", 128 + SIGSEGV, true},
      {"after-faults", 128 + SIGSEGV, true},
      {"after-aborts", 128 + SIGABRT, true},
      {"after-exits", 3, true},
      // A SIGBUS handler installed before that faults: the SIGBUS is reported, and the
      // process dies of the fault inside its handler.
      {"fault-in-handler", 128 + SIGSEGV, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    const std::set<fs::path> before = test::entriesOf(reportFolder());
    const test::Outcome outcome = run({kProgram.native(), c.mode});
    EXPECT_EQ(outcome.status, c.status) << outcome.err;
    if (!c.reported) {
      EXPECT_EQ(test::entriesOf(reportFolder()), before);
      EXPECT_THAT(outcome.err, Not(HasSubstr("crash report")));
      continue;
    }
    const auto report = test::newReport(reportFolder(), before, outcome.err);
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(test::entriesOf(reportFolder()).size(), before.size() + 1);
    const auto crashed = report->crashedThread();
    ASSERT_TRUE(crashed.has_value());
    // The crash the handler was called for, where it happened.
    const std::vector<std::string> functions = test::frameNames(*crashed);
    EXPECT_THAT(functions, testing::Contains(
                               std::string_view(c.mode) == "fault-in-handler" ? "main" : "fault"));
  }
}

// The program with its own handler process, and under `talvenor run` with the run's.
std::vector<std::vector<std::string>> bothWays(const std::string& mode) {
  return {{kProgram.native(), mode},
          {test::kTalvenor.native(), "run", "--", kProgram.native(), mode}};
}

// Without the crash handler the fault ends the process at once: another thread's exec a
// moment later must not replace it while its crash is captured.
TEST_F(CrashHandlerTest, AnExecInAnotherThreadDuringTheCaptureDoesNotReplaceTheCrashedProgram) {
  for (const auto& command : bothWays("late-exec")) {
    SCOPED_TRACE(command[0]);
    for (int round = 0; round < 12; ++round) {
      const std::set<fs::path> before = test::entriesOf(reportFolder());
      const test::Outcome outcome = run(command);
      ASSERT_EQ(outcome.status, 128 + SIGSEGV) << "round " << round << ": " << outcome.err;
      const auto report = test::newReport(reportFolder(), before, outcome.err);
      ASSERT_TRUE(report.has_value());
      EXPECT_THAT(test::frameNames(*report->crashedThread()), testing::Contains("fault"));
    }
  }
}

// A daemon closes every descriptor once it has started, or puts /dev/null over them: its
// handler process's socket goes with them, and one is reached or started at the crash.
TEST_F(CrashHandlerTest, ADaemonThatClosesItsDescriptorsStaysProtected) {
  for (const char* mode : {"close-all", "null-all"}) {
    for (const auto& command : bothWays(mode)) {
      SCOPED_TRACE(std::string(mode) + " " + command[0]);
      const std::set<fs::path> before = test::entriesOf(reportFolder());
      const test::Outcome outcome = run(command);
      EXPECT_EQ(outcome.status, 128 + SIGSEGV) << outcome.err;
      const std::set<fs::path> after = test::entriesOf(reportFolder());
      ASSERT_EQ(after.size(), before.size() + 1);
    }
  }
}

// A fatal condition the application reports itself: every thread captured, the reason as
// the headline, and the program goes on.
TEST_F(CrashHandlerTest, TheApplicationReportsAFatalConditionAndGoesOn) {
  for (const auto& command : bothWays("report")) {
    SCOPED_TRACE(command[0]);
    const std::set<fs::path> before = test::entriesOf(reportFolder());
    const test::Outcome outcome = run(command);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.out, "reported 0\n");
    const auto report = test::newReport(reportFolder(), before, outcome.err);
    ASSERT_TRUE(report.has_value());
    EXPECT_THAT(report->headlineMessages(),
                testing::ElementsAre("the job queue lost a job", "queue 7: 3 taken, 2 done"));
    ASSERT_TRUE(report->process.has_value());
    EXPECT_FALSE(report->process->signal.has_value());
    const std::vector<std::string> functions = test::frameNames(*report->crashedThread());
    ASSERT_FALSE(functions.empty());
    EXPECT_EQ(functions.front(), "main");
    EXPECT_THAT(outcome.err,
                HasSubstr("crash_handler_program reported: the job queue lost a job in main"));
  }
}

// The crash handler stands in for the C library's pthread_create and signal: a static
// program, where the dynamic linker cannot find the C library's behind them, still creates
// threads and sets handlers.
TEST_F(CrashHandlerTest, AStaticProgramStillCreatesThreadsAndSetsHandlers) {
  const fs::path program = test::kBinaryDir / "tests" / "crash_handler_program_static";
  const std::string built = buildProgram(
      program, "-static -Wl,--undefined=__pthread_create -Wno-unused-command-line-argument");
  if (!built.empty()) {
    GTEST_SKIP() << "no static C library to link with: " << built;
  }
  const test::Outcome outcome = run({program.native(), "threads-and-signals"});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, "thread 0\nsignal 1\n");
}

TEST_F(CrashHandlerTest, WithoutItsFilesTheProgramRunsUnprotected) {
  const test::ScopedEnvironment missing("TALVENOR_HANDLER", "/nonexistent/talvenor-handler");
  const test::Outcome outcome = run({kProgram.native(), "start-status"});
  EXPECT_EQ(outcome.out, "start " + std::to_string(ENOENT) + "\n");
  EXPECT_EQ(outcome.status, 128 + SIGSEGV) << outcome.err;
  EXPECT_THAT(test::entriesOf(reportFolder()), IsEmpty());
}

// A handler process that has gone (killed) or does not answer (stopped) costs the report,
// never the program's end: it dies of its own signal, at once or within the crash
// handler's bound.
TEST_F(CrashHandlerTest, AHandlerProcessThatCannotServeCostsOnlyTheReport) {
  for (const int signal : {SIGKILL, SIGSTOP}) {
    SCOPED_TRACE(signal == SIGKILL ? "killed" : "stopped");
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t program = ::fork();
    if (program == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::close(out[0]);
      ::execl(kProgram.c_str(), kProgram.c_str(), "wait-fault", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    char line[64] = {};
    ASSERT_GT(::read(out[0], line, sizeof line - 1), 0);  // "pid N": the crash handler is on
    ::close(out[0]);
    std::vector<pid_t> handlers;
    const auto deadline = steady_clock::now() + kHangLimit;
    while (handlers.empty() && steady_clock::now() < deadline) {
      handlers = handlerProcesses(containers().native());
    }
    ASSERT_EQ(handlers.size(), 1u);
    ASSERT_EQ(::kill(handlers[0], signal), 0);
    ASSERT_EQ(::kill(program, SIGUSR1), 0);
    int status = 0;
    while (::waitpid(program, &status, WNOHANG) == 0 && steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (signal == SIGSTOP) {
      ::kill(handlers[0], SIGKILL);
    }
    ASSERT_TRUE(WIFSIGNALED(status)) << "the program did not end within the hang limit";
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    EXPECT_THAT(test::entriesOf(reportFolder()), IsEmpty());
  }
}

// Nothing of the crash handler traces the program while it runs, so a debugger or a tracer
// still may; a crash under one dies of its signal, unreported (the handler process cannot
// trace what another tracer holds), with a line saying so.
TEST_F(CrashHandlerTest, DebuggersAndTracersStillWork) {
  if (haveCommand("gdb")) {
    const test::Outcome outcome =
        run({"gdb", "-nx", "-batch", "-ex", "run", "--args", kProgram.native(), "exit"});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_THAT(outcome.out, HasSubstr("exited normally")) << outcome.out << outcome.err;
    EXPECT_THAT(outcome.err, Not(HasSubstr("Operation not permitted")));
  }
  if (haveCommand("strace")) {
    const fs::path trace = temporary_.path() / "trace";
    const test::Outcome clean =
        run({"strace", "-f", "-o", trace.native(), kProgram.native(), "exit"});
    EXPECT_EQ(clean.status, 0) << clean.err;
    // strace splits a call that another traced process interrupts ("exit_group(0
    // <unfinished ...>"): the handler process is traced too.
    EXPECT_THAT(test::readText(trace), HasSubstr("exit_group(0"));
    const test::Outcome crashed =
        run({"strace", "-f", "-o", trace.native(), kProgram.native(), "start-status"});
    EXPECT_EQ(crashed.status, 128 + SIGSEGV) << crashed.err;
    EXPECT_THAT(test::readText(trace), HasSubstr("killed by SIGSEGV"));
    // The handler process says why in one line.
    EXPECT_THAT(crashed.err, HasSubstr("is not reported: another tracer (pid "));
  }
}

}  // namespace
}  // namespace talvenor
