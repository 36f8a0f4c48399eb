// Runtimes that install signal handlers of their own, under `talvenor run`'s crash handler:
// a JVM whose null checks and stack overflows are faults it recovers from, the same JVM
// crashing in a native method, node's WebAssembly bounds checks and its stack overflowing,
// and Python's faulthandler. The runtime's handler is called first; what it recovers from is
// not reported, and what it gives up on is reported as the crash it was, the program ending
// as it would have without the crash handler.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "program_runner.h"
#include "project_paths.h"
#include "run_reports.h"
#include "sanitized_build.h"
#include "scoped_environment.h"
#include "talvenor/report.h"
#include "temp_directory.h"

extern char** environ;

namespace talvenor {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::Optional;

using test::kTalvenor;
using test::shellQuote;

const fs::path kFixtures = test::kSourceDir / "tests" / "tools" / "runtimes";
constexpr const char* kReportFolder = "group.org.talvenor.demo/CrashReports";
// Past anything a run here takes, a capture's own bound included: only a program left
// hanging (or spinning in a signal handler) reaches it.
constexpr std::chrono::seconds kHangLimit{150};

struct RunOutcome : test::Outcome {
  bool hung = false;
};

// Runs a shell command line in a process group of its own, its streams collected through
// files in `scratch`. A run still going after kHangLimit is killed with its whole group, so
// that a runtime stuck in its signal handler does not outlive the test.
RunOutcome runShell(const std::string& line, const fs::path& scratch) {
  const fs::path out = scratch / "stdout";
  const fs::path err = scratch / "stderr";
  std::string command =
      line + " >" + shellQuote(out.native()) + " 2>" + shellQuote(err.native()) + " </dev/null";
  char shell[] = "/bin/sh";
  char option[] = "-c";
  char* const arguments[] = {shell, option, command.data(), nullptr};
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t pid = -1;
  const int failure = ::posix_spawn(&pid, shell, nullptr, &attributes, arguments, environ);
  posix_spawnattr_destroy(&attributes);
  RunOutcome run;
  if (failure != 0) {
    run.err = "could not start /bin/sh: " + std::generic_category().message(failure);
    return run;
  }
  const auto deadline = std::chrono::steady_clock::now() + kHangLimit;
  int raw = 0;
  pid_t ended = 0;
  while ((ended = ::waitpid(pid, &raw, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (ended == 0) {
    run.hung = true;
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, &raw, 0);
  }
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : WIFSIGNALED(raw) ? 128 + WTERMSIG(raw) : -1;
  run.out = test::readText(out);
  run.err = test::readText(err);
  return run;
}

// What a failed expectation on a run shows of it.
std::string described(const RunOutcome& run) {
  std::ostringstream text;
  text << (run.hung ? "hung, killed after " + std::to_string(kHangLimit.count()) + " s; "
                    : std::string())
       << "status " << run.status << "\nstdout:\n"
       << run.out << "\nstderr:\n"
       << run.err;
  return text.str();
}

// The first executable file of that name in a folder of PATH.
std::optional<fs::path> onPath(std::string_view name) {
  const char* variable = ::getenv("PATH");
  std::string_view folders = variable != nullptr ? variable : "/usr/bin:/bin";
  while (!folders.empty()) {
    const std::size_t end = folders.find(':');
    const fs::path candidate = fs::path(folders.substr(0, end)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    folders = end == std::string_view::npos ? std::string_view() : folders.substr(end + 1);
  }
  return std::nullopt;
}

// The lines of `text` that start with `prefix`, in order.
std::vector<std::string> linesStartingWith(const std::string& text, std::string_view prefix) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(prefix)) {
      lines.push_back(line);
    }
  }
  return lines;
}

// A report of a fault the kernel raised for an access to address 0.
void expectNullAccess(const TalvenorReport& report) {
  EXPECT_EQ(report.reason.exceptionName, "EXC_BAD_ACCESS");
  EXPECT_THAT(report.reason.signalName, Optional(std::string("SIGSEGV")));
  EXPECT_THAT(report.reason.codes, ElementsAre(1u, 0u));
}

class RuntimesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kTalvenor)) << kTalvenor << " is missing: build the project first";
  }

  fs::path reportFolder() const { return temporary_.path() / "containers" / kReportFolder; }

  std::set<fs::path> reportFiles() const { return test::entriesOf(reportFolder()); }

  // Runs a shell command line (which names the program and its arguments, quoted).
  RunOutcome run(const std::string& line) const { return runShell(line, temporary_.path()); }

  // `talvenor run -- ` before a command line, or `talvenor run --trace -- `.
  static std::string talvenorRun(bool traced = false) {
    return shellQuote(kTalvenor.native()) + (traced ? " run --trace -- " : " run -- ");
  }

  // The one report a run added, checked against the path the run printed; absent (with a
  // failure) otherwise.
  std::optional<TalvenorReport> newReport(const std::set<fs::path>& before,
                                          const RunOutcome& run) const {
    return test::newReport(reportFolder(), before, run.err);
  }

  test::TemporaryDirectory temporary_;
  test::ScopedEnvironment containers_{"TALVENOR_CONTAINERS",
                                      (temporary_.path() / "containers").native()};
};

// The JDK whose javac is on PATH (its home is above the real file's bin/), else Debian's
// default one; absent unless it has java, javac and the JNI headers.
std::optional<fs::path> jdkHome() {
  std::vector<fs::path> homes;
  if (const auto javac = onPath("javac")) {
    std::error_code error;
    const fs::path real = fs::canonical(*javac, error);
    if (!error) {
      homes.push_back(real.parent_path().parent_path());
    }
  }
  homes.push_back("/usr/lib/jvm/default-java");
  for (const fs::path& home : homes) {
    if (::access((home / "bin" / "java").c_str(), X_OK) == 0 &&
        ::access((home / "bin" / "javac").c_str(), X_OK) == 0 &&
        fs::exists(home / "include" / "jni.h") &&
        fs::exists(home / "include" / "linux" / "jni_md.h")) {
      return home;
    }
  }
  return std::nullopt;
}

// A JVM running NullChecks (tests/tools/runtimes/NullChecks.java), compiled into the test's
// folder.
class JvmTest : public RuntimesTest {
 protected:
  void SetUp() override {
    RuntimesTest::SetUp();
    if (HasFatalFailure()) {
      return;
    }
    if (test::kSanitized) {
      GTEST_SKIP() << "a JVM starts too slowly for the sanitized stages: its tests run in the "
                      "plain build only";
    }
    const auto home = jdkHome();
    if (!home) {
      GTEST_SKIP() << "no JDK (javac, java and the JNI headers) on PATH or in "
                      "/usr/lib/jvm/default-java; scripts/bootstrap installs one";
    }
    home_ = *home;
    classes_ = temporary_.path() / "classes";
    const RunOutcome compiled = run(shellQuote((home_ / "bin" / "javac").native()) + " -d " +
                                    shellQuote(classes_.native()) + " " +
                                    shellQuote((kFixtures / "NullChecks.java").native()));
    ASSERT_EQ(compiled.status, 0) << described(compiled);
  }

  // `java` running NullChecks with these arguments (already quoted), after `prefix` (a
  // `talvenor run`), with no core file. The JVM's own error report goes to `errorFile`.
  std::string java(const std::string& prefix, const std::string& arguments,
                   const fs::path& errorFile) const {
    // Not -XX:-CreateCoredumpOnCrash, which makes the JVM exit with 1 after its error
    // report in place of aborting.
    return "ulimit -c 0; exec " + prefix + shellQuote((home_ / "bin" / "java").native()) + " " +
           shellQuote("-XX:ErrorFile=" + errorFile.native()) + " -cp " +
           shellQuote(classes_.native()) + " NullChecks " + arguments;
  }

  fs::path home_;
  fs::path classes_;
};

// Each of the million NullPointerExceptions, and each StackOverflowError, starts as a SIGSEGV
// that the JVM's handler turns into the exception: none of them is a crash.
TEST_F(JvmTest, RecoversFromItsNullChecksAndStackOverflowsUnreported) {
  const RunOutcome protectedRun =
      run(java(talvenorRun(), "reads overflows", temporary_.path() / "hs_err.log"));
  EXPECT_EQ(protectedRun.status, 0) << described(protectedRun);
  EXPECT_EQ(protectedRun.out,
            "caught 1000000, read 1000000\noverflowed 10 times in main, 10 in a thread\n");
  EXPECT_THAT(protectedRun.err, Not(HasSubstr("crash report")));
  EXPECT_TRUE(reportFiles().empty());
  EXPECT_FALSE(fs::exists(temporary_.path() / "hs_err.log"));
}

// A native method writing through NULL: the JVM's handler gives up on it (it writes its own
// error report and aborts). The crash is reported once, as the fault in the native code, and
// the JVM still writes its error report and ends as it does alone.
TEST_F(JvmTest, ReportsACrashInANativeMethodOnceWithItsNativeFrames) {
  if (std::system("command -v cc >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "cc is not installed; the JNI library is compiled at test time";
  }
  const fs::path library = temporary_.path() / "libnative_fault.so";
  const fs::path include = home_ / "include";
  const RunOutcome built =
      run("cc -shared -fPIC -g -O0 -fno-omit-frame-pointer -I" + shellQuote(include.native()) +
          " -I" + shellQuote((include / "linux").native()) + " -o " + shellQuote(library.native()) +
          " " + shellQuote((kFixtures / "native_fault.c").native()));
  ASSERT_EQ(built.status, 0) << described(built);
  const std::string arguments = "native " + shellQuote(library.native());

  const fs::path aloneErrors = temporary_.path() / "alone-hs_err.log";
  const RunOutcome alone = run(java("", arguments, aloneErrors));
  ASSERT_FALSE(alone.hung) << described(alone);
  ASSERT_TRUE(fs::exists(aloneErrors)) << described(alone);

  const fs::path protectedErrors = temporary_.path() / "protected-hs_err.log";
  const RunOutcome protectedRun = run(java(talvenorRun(), arguments, protectedErrors));
  ASSERT_FALSE(protectedRun.hung) << described(protectedRun);
  EXPECT_EQ(protectedRun.status, alone.status) << described(protectedRun);
  EXPECT_TRUE(fs::exists(protectedErrors)) << "the JVM wrote no error report of its own";

  const auto report = newReport({}, protectedRun);
  ASSERT_TRUE(report.has_value());
  expectNullAccess(*report);
  const auto crashed = report->crashedThread();
  ASSERT_TRUE(crashed.has_value());
  const std::vector<std::string> names = test::frameNames(*crashed);
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(names[0], "write_through_null");
  EXPECT_EQ(names[1], "Java_NullChecks_writeThroughNull");
}

// Each load past the WebAssembly memory's end faults, and V8's handler turns the fault into a
// RuntimeError.
TEST_F(RuntimesTest, NodeRecoversFromWebAssemblyBoundsFaultsUnreported) {
  const auto node = onPath("node");
  if (!node) {
    GTEST_SKIP() << "node is not installed; scripts/bootstrap installs it";
  }
  const RunOutcome protectedRun = run(talvenorRun() + shellQuote(node->native()) + " " +
                                      shellQuote((kFixtures / "wasm_bounds.js").native()));
  EXPECT_EQ(protectedRun.status, 0) << described(protectedRun);
  EXPECT_EQ(protectedRun.out, "caught 100000\n");
  EXPECT_THAT(protectedRun.err, Not(HasSubstr("crash report")));
  EXPECT_TRUE(reportFiles().empty());
}

// node's own SIGSEGV handler runs on the thread's stack, where an overflow leaves no room
// for it; the crash handler's alternate stack has room for both. Its status and crash are
// those the ptrace supervisor sees.
TEST_F(RuntimesTest, ReportsNodeOverflowingItsStackAsTheSupervisorDoes) {
  const auto node = onPath("node");
  if (!node) {
    GTEST_SKIP() << "node is not installed; scripts/bootstrap installs it";
  }
  // V8 is told the stack is some 58 MiB, past the real stack's end at 8 MiB.
  const std::string limit = "ulimit -S -s 8192 2>/dev/null; exec ";
  const std::string command = shellQuote(node->native()) + " --stack-size=60000 " +
                              shellQuote((kFixtures / "stack_overflow.js").native());

  const RunOutcome protectedRun = run(limit + talvenorRun() + command);
  ASSERT_FALSE(protectedRun.hung) << described(protectedRun);
  const auto report = newReport({}, protectedRun);

  const std::set<fs::path> before = reportFiles();
  const RunOutcome traced = run(limit + talvenorRun(true) + command);
  ASSERT_EQ(traced.status, 128 + SIGSEGV) << described(traced);
  const auto tracedReport = newReport(before, traced);

  EXPECT_EQ(protectedRun.status, traced.status) << described(protectedRun);
  ASSERT_TRUE(report.has_value());
  ASSERT_TRUE(tracedReport.has_value());
  EXPECT_EQ(report->reason.exceptionName, tracedReport->reason.exceptionName);
  EXPECT_EQ(report->reason.signalName, tracedReport->reason.signalName);
  // The main thread's stack overflowed.
  const auto crashed = report->crashedThread();
  ASSERT_TRUE(crashed.has_value());
  ASSERT_TRUE(report->process.has_value());
  EXPECT_EQ(crashed->id, static_cast<std::uint64_t>(report->process->pid));
}

// faulthandler prints the Python traceback of a fault, then puts back the handler it
// replaced and raises the signal again: the traceback is as without the crash handler, and
// the report is of the fault itself.
TEST_F(RuntimesTest, KeepsPythonsFaulthandlerTracebackAndReportsTheFault) {
  const fs::path python = "/usr/bin/python3";
  if (::access(python.c_str(), X_OK) != 0 ||
      std::system(
          (shellQuote(python.native()) + " -c 'import ctypes, faulthandler' >/dev/null 2>&1")
              .c_str()) != 0) {
    GTEST_SKIP() << python << " with ctypes and faulthandler is not installed";
  }
  const std::string command =
      shellQuote(python.native()) + " " + shellQuote((kFixtures / "ctypes_crash.py").native());

  const RunOutcome alone = run(command);
  ASSERT_FALSE(alone.hung) << described(alone);
  ASSERT_THAT(alone.err, HasSubstr("Fatal Python error: Segmentation fault"));
  const std::vector<std::string> traceback = linesStartingWith(alone.err, "  File \"");
  ASSERT_FALSE(traceback.empty()) << alone.err;

  const RunOutcome protectedRun = run(talvenorRun() + command);
  ASSERT_FALSE(protectedRun.hung) << described(protectedRun);
  EXPECT_EQ(protectedRun.status, alone.status) << described(protectedRun);
  EXPECT_THAT(protectedRun.err, HasSubstr("Fatal Python error: Segmentation fault"));
  EXPECT_EQ(linesStartingWith(protectedRun.err, "  File \""), traceback) << protectedRun.err;

  const auto report = newReport({}, protectedRun);
  ASSERT_TRUE(report.has_value());
  expectNullAccess(*report);
}

}  // namespace
}  // namespace talvenor
