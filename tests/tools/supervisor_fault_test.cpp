// The crash supervisor under programs that make its life hard: a thousand threads, two
// threads faulting at once, corrupt frame records, a program killed while its crash is
// captured, a main thread that ended before the crash, a report that cannot be written,
// and the signals that reach the supervisor rather than the program. Each run is watched
// for hangs: a supervisor that never returns fails the test instead of stalling it.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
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
using ::testing::AnyOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::Optional;

using test::kBinaryDir;
using test::kTalvenor;
const fs::path kProgramSource = test::kSourceDir / "tests" / "tools" / "hard_crasher.c";
const fs::path kProgram = kBinaryDir / "tests" / "hard_crasher";

constexpr const char* kReportFolder = "group.org.talvenor.demo/CrashReports";
constexpr std::uint64_t kFaultAddress = 0x10;  // where the program's faulting writes go
constexpr std::size_t kLimit = 256;            // the reporter's frame and thread limits
// Far beyond any healthy run, even under sanitizers on a loaded machine: only a hang
// reaches it.
constexpr auto kHangLimit = std::chrono::seconds(60);

// Builds the program unless an up-to-date one exists. Returns an error text, empty on
// success.
std::string buildProgram() {
  return test::buildProgramOnce(kProgram, {kProgramSource}, [](const std::string& output) {
    return "cc -g -O1 -fno-omit-frame-pointer -pthread -o " + test::shellQuote(output) + " " +
           test::shellQuote(kProgramSource.native());
  });
}

// The state letter of a process's main thread ('R', 'S', 'T', 't', 'Z'...), absent when
// it is gone.
std::optional<char> stateOf(pid_t pid) {
  const std::string text = test::readText("/proc/" + std::to_string(pid) + "/stat");
  const auto end = text.rfind(')');
  if (end == std::string::npos || end + 2 >= text.size()) {
    return std::nullopt;
  }
  return text[end + 2];
}

// A `talvenor run` in flight. Its standard output comes through a pipe, read line by line
// as the program writes it; its standard error goes to a file.
class Supervision {
 public:
  struct Ended {
    int status = -1;  // talvenor's exit code, or minus the signal that ended talvenor itself
    bool hung = false;
    std::string err;
  };

  Supervision(const std::vector<std::string>& programArguments, fs::path errorFile)
      : errorFile_(std::move(errorFile)) {
    // The supervisor's own faults: it is asked for, though the program is dynamically linked.
    std::vector<std::string> command = {kTalvenor.native(), "run", "--trace", "--",
                                        kProgram.native()};
    command.insert(command.end(), programArguments.begin(), programArguments.end());
    std::vector<char*> argv;
    for (std::string& argument : command) {
      argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
      return;
    }
    pid_ = ::fork();
    if (pid_ < 0) {
      ::close(out[0]);
      ::close(out[1]);
      return;
    }
    if (pid_ == 0) {
      // A process group of its own, as a shell gives a job, whose parent (the test) is in
      // another group of the same session: never orphaned, so the terminal's stop signals
      // stop it, however the tests themselves were started (an orphaned group ignores them).
      ::setpgid(0, 0);
      const int err = ::open(errorFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (err < 0 || ::dup2(out[1], STDOUT_FILENO) < 0 || ::dup2(err, STDERR_FILENO) < 0) {
        ::_exit(126);
      }
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    out_ = out[0];
  }
  Supervision(const Supervision&) = delete;
  Supervision& operator=(const Supervision&) = delete;

  ~Supervision() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    // A hung run may leave the program behind, untraced once talvenor is gone. (A run
    // that ended well has no program left, and its number may belong to another.)
    if (program_ > 0 && (hung_ || !reaped_)) {
      ::kill(program_, SIGKILL);
    }
    if (out_ >= 0) {
      ::close(out_);
    }
  }

  bool started() const { return pid_ > 0 && out_ >= 0; }
  pid_t pid() const { return pid_; }

  // The number after `word` on the next line of output, which must start with it.
  std::optional<long> expect(const std::string& word) {
    const std::optional<std::string> line = nextLine();
    if (!line || !line->starts_with(word + " ")) {
      ADD_FAILURE() << "expected a line \"" << word << " N\", got "
                    << (line ? "\"" + *line + "\"" : "none") << "; stderr: " << readErr();
      return std::nullopt;
    }
    const long value = std::stol(line->substr(word.size() + 1));
    if (word == "pid") {
      program_ = static_cast<pid_t>(value);
    }
    return value;
  }

  // Waits for talvenor to end and for its output to close (no process left holding it).
  Ended finish() {
    Ended ended;
    const auto deadline = steady_clock::now() + kHangLimit;
    bool open = true;
    while (!reaped_ || open) {
      if (steady_clock::now() > deadline) {
        ended.hung = hung_ = true;
        break;
      }
      if (open) {
        open = readSome(20);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      if (!reaped_) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
          reaped_ = true;
          ended.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
        }
      }
    }
    ended.err = readErr();
    return ended;
  }

 private:
  std::optional<std::string> nextLine() {
    const auto deadline = steady_clock::now() + kHangLimit;
    for (;;) {
      const auto end = buffered_.find('\n');
      if (end != std::string::npos) {
        std::string line = buffered_.substr(0, end);
        buffered_.erase(0, end + 1);
        return line;
      }
      if (steady_clock::now() > deadline || !readSome(50)) {
        return std::nullopt;
      }
    }
  }

  // Reads what the pipe has within the timeout; false once it is closed.
  bool readSome(int timeoutMilliseconds) {
    pollfd ready{out_, POLLIN, 0};
    const int polled = ::poll(&ready, 1, timeoutMilliseconds);
    if (polled <= 0) {
      return polled == 0 || errno == EINTR;
    }
    char chunk[4096];
    const ssize_t got = ::read(out_, chunk, sizeof chunk);
    if (got > 0) {
      buffered_.append(chunk, static_cast<std::size_t>(got));
      return true;
    }
    return got < 0 && errno == EINTR;
  }

  std::string readErr() const { return test::readText(errorFile_); }

  fs::path errorFile_;
  pid_t pid_ = -1;
  pid_t program_ = -1;
  int out_ = -1;
  bool reaped_ = false;
  bool hung_ = false;
  std::string buffered_;
};

class SupervisorFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kTalvenor)) << kTalvenor << " is missing: build the project first";
    if (std::system("command -v cc >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "cc is not installed; the test programs are compiled at test time";
    }
    ASSERT_EQ(buildProgram(), "");
  }

  fs::path containers() const { return temporary_.path() / "containers"; }
  fs::path reportFolder() const { return containers() / kReportFolder; }

  // Every entry of the report folder, whatever its name.
  std::set<fs::path> reportEntries() const { return test::entriesOf(reportFolder()); }

  std::unique_ptr<Supervision> start(const std::vector<std::string>& arguments) const {
    auto supervision = std::make_unique<Supervision>(arguments, temporary_.path() / "stderr");
    EXPECT_TRUE(supervision->started());
    return supervision;
  }

  // The one report a run added, checked against the path the run printed; absent (with a
  // failure) otherwise.
  std::optional<TalvenorReport> newReport(const std::set<fs::path>& before,
                                          const Supervision::Ended& ended) const {
    return test::newReport(reportFolder(), before, ended.err);
  }

  test::TemporaryDirectory temporary_;
  test::ScopedEnvironment containers_{"TALVENOR_CONTAINERS", containers().native()};
  // The extension's summary line, on standard error, is part of what some cases check.
  test::ScopedEnvironment logLevel_{"TALVENOR_LOG_LEVEL", "default"};
};

std::size_t crashedCount(const TalvenorReport& report) {
  return static_cast<std::size_t>(
      std::count_if(report.threads.begin(), report.threads.end(),
                    [](const TalvenorReport::Thread& thread) { return thread.isCrashed; }));
}

std::optional<std::string> topSymbol(const TalvenorReport::Thread& thread) {
  if (thread.frames.empty() || thread.frames[0].symbols.empty()) {
    return std::nullopt;
  }
  return thread.frames[0].symbols.back().name;
}

TEST_F(SupervisorFaultTest, KeepsTheCrashedThreadAmongAThousand) {
  // The faulting thread is the last one started, far past the thread limit in the
  // kernel's list: the report must still hold it.
  const auto run = start({"threads", "1000"});
  ASSERT_TRUE(run->expect("pid"));
  const auto crasher = run->expect("crasher");
  ASSERT_TRUE(crasher);
  const Supervision::Ended ended = run->finish();
  ASSERT_FALSE(ended.hung) << ended.err;
  EXPECT_EQ(ended.status, 128 + SIGSEGV) << ended.err;

  const auto report = newReport({}, ended);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->threads.size(), kLimit);
  EXPECT_EQ(crashedCount(*report), 1u);
  const auto crashed = report->crashedThread();
  ASSERT_TRUE(crashed.has_value());
  EXPECT_EQ(crashed->id, static_cast<std::uint64_t>(*crasher));
  EXPECT_EQ(crashed->name, "last");
  EXPECT_THAT(report->reason.codes, ElementsAre(1u, kFaultAddress));
  EXPECT_THAT(ended.err, HasSubstr("Crash: EXC_BAD_ACCESS"));
}

TEST_F(SupervisorFaultTest, ReportsTwoSimultaneousFaultsOnce) {
  // Which thread the kernel lets fault first varies; a few rounds meet both orders.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::set<fs::path> before = reportEntries();
    const auto run = start({"together"});
    ASSERT_TRUE(run->expect("pid"));
    const auto first = run->expect("crasher");
    const auto second = run->expect("crasher");
    ASSERT_TRUE(first && second);
    const Supervision::Ended ended = run->finish();
    ASSERT_FALSE(ended.hung) << ended.err;
    EXPECT_EQ(ended.status, 128 + SIGSEGV) << ended.err;

    const auto report = newReport(before, ended);
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(crashedCount(*report), 1u);
    const auto crashed = report->crashedThread();
    ASSERT_TRUE(crashed.has_value());
    EXPECT_THAT(crashed->id,
                AnyOf(static_cast<std::uint64_t>(*first), static_cast<std::uint64_t>(*second)));
    EXPECT_THAT(crashed->name, Optional(AnyOf("first", "second")));
    EXPECT_THAT(report->reason.codes, ElementsAre(1u, kFaultAddress));
  }
}

TEST_F(SupervisorFaultTest, EndsTheWalkOnCraftedFrameRecords) {
#if !defined(__x86_64__)
  GTEST_SKIP() << "the crafted frame records are set up for x86_64";
#endif
  struct Case {
    const char* shape;
    std::optional<std::size_t> frames;  // when the count is known whatever the unwinder
  };
  const Case cases[] = {
      {"self", std::nullopt},      // a record that is its own caller
      {"backward", std::nullopt},  // two records naming each other
      {"long", kLimit},            // a sound chain of 4096 records: cut at the limit
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shape);
    const std::set<fs::path> before = reportEntries();
    const auto run = start({"frames", c.shape});
    ASSERT_TRUE(run->expect("pid"));
    const auto crasher = run->expect("crasher");
    ASSERT_TRUE(crasher);
    const Supervision::Ended ended = run->finish();
    ASSERT_FALSE(ended.hung) << ended.err;
    EXPECT_EQ(ended.status, 128 + SIGSEGV) << ended.err;

    const auto report = newReport(before, ended);
    ASSERT_TRUE(report.has_value());
    const auto crashed = report->crashedThread();
    ASSERT_TRUE(crashed.has_value());
    EXPECT_EQ(crashed->id, static_cast<std::uint64_t>(*crasher));
    EXPECT_EQ(topSymbol(*crashed), "fault_in_frames");
    EXPECT_LE(crashed->frames.size(), kLimit);
    if (c.frames) {
      EXPECT_EQ(crashed->frames.size(), *c.frames);
    }
  }
}

TEST_F(SupervisorFaultTest, ProgramKilledDuringTheCaptureLeavesAWholeReportOrNone) {
  // A forked helper SIGKILLs the program once the supervisor holds the faulting thread:
  // at once, while the 300 threads are still being stopped and read, or later, most
  // likely while the report is being made. The program died of SIGKILL, and that is the
  // status passed on; only a kill so late that the capture was over lets the program die
  // of its own signal first.
  struct Case {
    const char* delay;
    bool mayComeAfterTheCapture;
  };
  for (const Case& c : {Case{"0", false}, Case{"40", true}}) {
    SCOPED_TRACE(std::string("kill after ") + c.delay + " ms");
    const std::set<fs::path> before = reportEntries();
    const auto run = start({"killed", "300", c.delay});
    const auto program = run->expect("pid");
    const auto helper = run->expect("helper");
    const auto crasher = run->expect("crasher");
    ASSERT_TRUE(program && helper && crasher);
    const Supervision::Ended ended = run->finish();
    ASSERT_FALSE(ended.hung) << ended.err;
    if (c.mayComeAfterTheCapture) {
      EXPECT_THAT(ended.status, AnyOf(128 + SIGKILL, 128 + SIGSEGV)) << ended.err;
    } else {
      EXPECT_EQ(ended.status, 128 + SIGKILL) << ended.err;
    }

    // A whole report or none: no partial file, and a report holds every thread the limit
    // allows, the faulting one with its registers, and the images.
    std::vector<fs::path> added;
    for (const fs::path& entry : reportEntries()) {
      if (!before.contains(entry)) {
        added.push_back(entry);
      }
    }
    ASSERT_LE(added.size(), 1u) << ended.err;
    if (added.empty()) {
      // Killed while the capture was starting, the supervisor says so; killed so early that
      // the fault's stop never reached it (the kill can land between the thread's stop and
      // the supervisor's wait), there was no crash for it to see.
      EXPECT_THAT(ended.err, AnyOf(IsEmpty(), HasSubstr("talvenor: the program was killed "
                                                        "before its crash was captured\n")));
      EXPECT_THAT(ended.err, Not(HasSubstr("talvenor: crash report")));
    } else {
      const auto report = newReport(before, ended);
      ASSERT_TRUE(report.has_value());
      EXPECT_EQ(report->threads.size(), kLimit);
      EXPECT_FALSE(report->images.empty());
      const auto crashed = report->crashedThread();
      ASSERT_TRUE(crashed.has_value());
      EXPECT_EQ(crashed->id, static_cast<std::uint64_t>(*crasher));
      EXPECT_FALSE(crashed->frames.empty());
    }
    // Nothing is left behind, stopped or otherwise.
    EXPECT_EQ(stateOf(static_cast<pid_t>(*program)), std::nullopt);
    EXPECT_THAT(stateOf(static_cast<pid_t>(*helper)),
                AnyOf(std::optional<char>(), Optional(Not(AnyOf('t', 'T')))));
  }
}

TEST_F(SupervisorFaultTest, ReportsACrashAfterTheMainThreadEnded) {
  // The ended main thread stays a zombie until the last thread goes; waiting for it to
  // stop would wait forever.
  const auto run = start({"leader-exits"});
  ASSERT_TRUE(run->expect("pid"));
  const auto crasher = run->expect("crasher");
  ASSERT_TRUE(crasher);
  const Supervision::Ended ended = run->finish();
  ASSERT_FALSE(ended.hung) << ended.err;
  EXPECT_EQ(ended.status, 128 + SIGSEGV) << ended.err;
  const auto report = newReport({}, ended);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(crashedCount(*report), 1u);
  const auto crashed = report->crashedThread();
  ASSERT_TRUE(crashed.has_value());
  EXPECT_EQ(crashed->id, static_cast<std::uint64_t>(*crasher));
  EXPECT_EQ(crashed->name, "outliving");
}

// A process its own seccomp filter kills gets no signal anyone could stop at: the kernel
// ends it at once. It is reported from its threads' last stops on the way out, where they
// can still be read.
TEST_F(SupervisorFaultTest, ReportsAProcessItsSeccompFilterKills) {
  const auto run = start({"seccomp-kill"});
  ASSERT_TRUE(run->expect("pid"));
  const auto crasher = run->expect("crasher");
  ASSERT_TRUE(crasher);
  const Supervision::Ended ended = run->finish();
  ASSERT_FALSE(ended.hung) << ended.err;
  EXPECT_EQ(ended.status, 128 + SIGSYS) << ended.err;
  const auto report = newReport({}, ended);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->reason.signalName, "SIGSYS");
  EXPECT_EQ(crashedCount(*report), 1u);
  const auto crashed = report->crashedThread();
  ASSERT_TRUE(crashed.has_value());
  EXPECT_EQ(crashed->id, static_cast<std::uint64_t>(*crasher));
  const std::vector<std::string> names = test::frameNames(*crashed);
  EXPECT_THAT(names, testing::Contains("killed_by_seccomp"));
  // The other thread is listed, by its name.
  EXPECT_EQ(report->threads.size(), 2u);
  EXPECT_THAT(report->threads, testing::Contains(testing::Field(&TalvenorReport::Thread::name,
                                                                Optional(std::string("waiting")))));
}

TEST_F(SupervisorFaultTest, AReportThatCannotBeWrittenIsLoggedAndTheProgramStillDies) {
  struct Case {
    const char* name;
    fs::path blocker;  // a regular file where a directory must be, or empty
    bool readOnlyFolder;
  };
  const Case cases[] = {
      {"file as report folder", reportFolder(), false},
      {"file as group container", containers() / "group.org.talvenor.demo", false},
      {"read-only report folder", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.readOnlyFolder && ::geteuid() == 0) {
      continue;  // permission bits do not stop root
    }
    fs::remove_all(containers());
    fs::create_directories(reportFolder());
    const auto run = start({"wait-fault"});
    const auto program = run->expect("pid");
    ASSERT_TRUE(program);
    ASSERT_TRUE(run->expect("ready"));
    // The folder breaks while the program runs, after anything talvenor checked first.
    if (c.readOnlyFolder) {
      fs::permissions(reportFolder(), fs::perms::owner_read | fs::perms::owner_exec);
    } else {
      fs::remove_all(c.blocker);
      test::writeText(c.blocker, "in the way");
    }
    ASSERT_EQ(::kill(static_cast<pid_t>(*program), SIGUSR1), 0);
    ASSERT_TRUE(run->expect("crasher"));
    const Supervision::Ended ended = run->finish();
    ASSERT_FALSE(ended.hung) << ended.err;
    EXPECT_EQ(ended.status, 128 + SIGSEGV) << ended.err;

    // The summary first, then the failure; no claim of a report, and nothing written.
    const auto summary = ended.err.find("Crash: EXC_BAD_ACCESS");
    const auto failure = ended.err.find("Could not write the crash report: ");
    EXPECT_NE(summary, std::string::npos) << ended.err;
    EXPECT_NE(failure, std::string::npos) << ended.err;
    EXPECT_LT(summary, failure) << ended.err;
    EXPECT_THAT(ended.err, Not(HasSubstr("talvenor: crash report")));
    if (c.readOnlyFolder) {
      EXPECT_TRUE(reportEntries().empty());
      fs::permissions(reportFolder(), fs::perms::owner_all);
    } else {
      EXPECT_EQ(test::readText(c.blocker), "in the way");
    }
  }
}

TEST_F(SupervisorFaultTest, ForwardsTerminationToTheProgram) {
  struct Case {
    const char* mode;
    int status;
  };
  const Case cases[] = {
      {"wait", 128 + SIGTERM},  // dies of it
      {"wait-handled", 42},     // catches it and exits as it likes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    const auto run = start({c.mode});
    ASSERT_TRUE(run->expect("pid"));
    ASSERT_TRUE(run->expect("ready"));
    ASSERT_EQ(::kill(run->pid(), SIGTERM), 0);
    const Supervision::Ended ended = run->finish();
    ASSERT_FALSE(ended.hung) << ended.err;
    EXPECT_EQ(ended.status, c.status) << ended.err;
    EXPECT_THAT(ended.err, Not(HasSubstr("Crash:")));
    EXPECT_TRUE(reportEntries().empty());
  }
}

TEST_F(SupervisorFaultTest, StopAndContinueAreNoCrash) {
  for (const int stop : {SIGSTOP, SIGTSTP}) {
    SCOPED_TRACE(strsignal(stop));
    const auto run = start({"wait-cont"});
    const auto program = run->expect("pid");
    ASSERT_TRUE(program);
    ASSERT_TRUE(run->expect("ready"));
    const auto pid = static_cast<pid_t>(*program);
    ASSERT_EQ(::kill(pid, stop), 0);

    // Stopped as it would be without the supervisor, and it stays so until continued.
    const auto deadline = steady_clock::now() + kHangLimit;
    while (steady_clock::now() < deadline && stateOf(pid) != 'T' && stateOf(pid) != 't') {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_THAT(stateOf(pid), Optional(AnyOf('T', 't')));

    ASSERT_EQ(::kill(pid, SIGCONT), 0);
    const Supervision::Ended ended = run->finish();
    ASSERT_FALSE(ended.hung) << ended.err;
    EXPECT_EQ(ended.status, 0) << ended.err;
    EXPECT_THAT(ended.err, Not(HasSubstr("Crash:")));
    EXPECT_TRUE(reportEntries().empty());
  }
}

}  // namespace
}  // namespace talvenor
