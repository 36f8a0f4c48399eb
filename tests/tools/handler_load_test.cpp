// The handler process under load and stopped: thousands of processes of a `talvenor run`
// crashing at once are each reported or counted, a process flooding it costs the others
// nothing, and a handler process stopped while it holds a crashed program, or once the run
// is over, keeps neither waiting past the capture bound.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "program_runner.h"
#include "project_paths.h"
#include "run_reports.h"
#include "sanitized_build.h"
#include "scoped_environment.h"
#include "temp_directory.h"

namespace talvenor {
namespace {

namespace fs = std::filesystem;
using std::chrono::steady_clock;
using ::testing::HasSubstr;

const fs::path kSource = test::kSourceDir / "tests" / "tools" / "handler_load_program.c";
// Built once beside the test executables: as it is, for `talvenor run`, and with the
// crash handler linked in.
const fs::path kProgram = test::kBinaryDir / "tests" / "handler_load_program";
const fs::path kLinkedProgram = test::kBinaryDir / "tests" / "handler_load_program_linked";
const fs::path kHandler = test::kBinaryDir / "tools" / "talvenor-handler";
constexpr const char* kReportFolder = "group.org.talvenor.demo/CrashReports";
// The capture bound the stopped handler processes are held to: short, so that the tests
// take seconds.
constexpr const char* kShortBound = "2";
// Far beyond any healthy run, even on a loaded machine: only a hang reaches it.
constexpr auto kHangLimit = std::chrono::seconds(120);

std::string buildPrograms() {
  std::string failed = test::buildProgramOnce(kProgram, {kSource}, [](const std::string& output) {
    return "cc -g -O1 -pthread -o " + test::shellQuote(output) + " " +
           test::shellQuote(kSource.native());
  });
  if (!failed.empty()) {
    return failed;
  }
  std::vector<fs::path> sources = test::kCrashHandlerSources;
  sources.push_back(kSource);
  return test::buildProgramOnce(kLinkedProgram, sources, [&sources](const std::string& output) {
    const fs::path library = test::kSourceDir / "library";
    return "cc -g -O1 -fno-omit-frame-pointer -pthread -DTALVENOR_LINKED -I" +
           test::shellQuote((library / "include").native()) + " -I" +
           test::shellQuote((library / "src").native()) + " -I" +
           test::shellQuote((test::kSourceDir / "platform" / "crashhandler" / "include").native()) +
           " -DTALVENOR_DEFAULT_LIBEXEC='\"/nonexistent\"' -o " + test::shellQuote(output) +
           test::shellQuoted(sources);
  });
}

// A field of /proc/PID/status (or of a thread's, by its id), as a number; absent once the
// process has gone.
std::optional<long> statusField(pid_t pid, const std::string& name) {
  const std::string status = test::readText("/proc/" + std::to_string(pid) + "/status");
  const std::size_t at = status.find("\n" + name + ":\t");
  if (at == std::string::npos) {
    return std::nullopt;
  }
  return std::stol(status.substr(at + name.size() + 3));
}

// The state letter of /proc/PID/stat: 'T' stopped, 'Z' a zombie; 0 once it has gone.
char stateOf(pid_t pid) {
  const std::string stat = test::readText("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '\0';
}

// A command started in a process group of its own, its standard output on a pipe and its
// standard error in a file; killed, with what it started in its group, if not waited for.
class Job {
 public:
  Job(const std::vector<std::string>& command, const fs::path& errors) {
    int out[2];
    if (::pipe(out) != 0) {
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      std::FILE* err = std::fopen(errors.c_str(), "w");
      if (err == nullptr || ::dup2(out[1], STDOUT_FILENO) < 0 ||
          ::dup2(::fileno(err), STDERR_FILENO) < 0) {
        ::_exit(126);
      }
      ::close(out[0]);
      ::close(out[1]);
      std::vector<char*> argv;
      for (const std::string& argument : command) {
        argv.push_back(const_cast<char*>(argument.c_str()));
      }
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    out_ = out[0];
  }
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;
  ~Job() {
    if (pid_ > 0 && !status_) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) {
      ::close(out_);
    }
  }

  // The number after `word` on the next line of its output, within the hang limit.
  std::optional<long> next(const std::string& word) {
    std::string line;
    const auto deadline = steady_clock::now() + kHangLimit;
    char c = 0;
    while (steady_clock::now() < deadline) {
      pollfd ready{out_, POLLIN, 0};
      if (::poll(&ready, 1, 100) <= 0) {
        continue;
      }
      if (::read(out_, &c, 1) != 1) {
        break;
      }
      if (c == '\n') {
        return line.starts_with(word + " ") ? std::optional(std::stol(line.substr(word.size())))
                                            : std::nullopt;
      }
      line += c;
    }
    return std::nullopt;
  }

  // Its wait status, once it has ended within the hang limit.
  std::optional<int> finish() {
    const auto deadline = steady_clock::now() + kHangLimit;
    while (!status_ && steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = status;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    return status_;
  }

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::optional<int> status_;
};

class HandlerLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kHandler)) << kHandler << " is missing: build the project first";
    if (std::system("command -v cc >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "cc is not installed; the test programs are compiled at test time";
    }
    ASSERT_EQ(buildPrograms(), "");
  }

  fs::path reportFolder() const { return containers() / kReportFolder; }
  fs::path containers() const { return temporary_.path() / "containers"; }
  fs::path errors() const { return temporary_.path() / "errors"; }

  test::TemporaryDirectory temporary_;
  test::ScopedEnvironment containers_{"TALVENOR_CONTAINERS", containers().native()};
  // For the linked program, which starts a handler process of its own.
  test::ScopedEnvironment handler_{"TALVENOR_HANDLER", kHandler.native()};
  test::ScopedEnvironment extension_{"TALVENOR_EXTENSION",
                                     (test::kBinaryDir / "OrvelleCrashReporter.appex").native()};
};

// How many crashes `talvenor run` said were not reported, and in how many lines.
struct Unreported {
  long crashes = 0;
  int lines = 0;
};

Unreported unreportedIn(const std::string& errors) {
  static const std::regex kLine(
      "talvenor: ([0-9]+) crash(es)? of this run (was|were) not reported");
  Unreported said;
  for (std::sregex_iterator it(errors.begin(), errors.end(), kLine), end; it != end; ++it) {
    said.crashes += std::stol((*it)[1]);
    ++said.lines;
  }
  return said;
}

// Every child of a burst dies of its own signal, and is reported or counted in the run's
// one line: 2,000 at once with the descriptors this machine gives, and 1,000 in a run whose
// descriptors (the hard limit too, which the handler process cannot raise then) hold only
// a hundred channels or so at once, where most are let go.
TEST_F(HandlerLoadTest, EveryCrashOfABurstIsReportedOrCounted) {
  if (test::kSanitized) {
    GTEST_SKIP() << "thousands of captures take minutes under the sanitizers; the plain build "
                    "runs this";
  }
  struct Case {
    long children;
    const char* descriptors;  // for `ulimit -n`, or empty
  };
  for (const Case& burst : {Case{2000, ""}, Case{1000, "256"}}) {
    SCOPED_TRACE(std::to_string(burst.children) + " children, descriptors " +
                 (*burst.descriptors != '\0' ? burst.descriptors : "as given"));
    const std::set<fs::path> before = test::entriesOf(reportFolder());
    const std::string limit =
        *burst.descriptors != '\0' ? std::string("ulimit -n ") + burst.descriptors + " && " : "";
    const test::Outcome outcome =
        test::runProgram({"/bin/sh", "-c", limit + "exec \"$@\"", "sh", test::kTalvenor.native(),
                          "run", "--", kProgram.native(), "burst", std::to_string(burst.children)},
                         temporary_.path());
    EXPECT_EQ(outcome.status, 0) << outcome.err.substr(0, 2000);
    EXPECT_EQ(outcome.out, "crashed " + std::to_string(burst.children) + "\n");
    long stored = 0;
    for (const fs::path& entry : test::entriesOf(reportFolder())) {
      stored += !before.contains(entry) && entry.extension() == ".json";
    }
    long named = 0;
    for (std::size_t at = 0;
         (at = outcome.err.find("talvenor: crash report ", at)) != outcome.err.npos; ++at) {
      ++named;
    }
    const Unreported unreported = unreportedIn(outcome.err);
    EXPECT_EQ(named, stored);
    EXPECT_LE(unreported.lines, 1);
    EXPECT_EQ(stored + unreported.crashes, burst.children)
        << stored << " reported; "
        << outcome.err.substr(outcome.err.size() - std::min<std::size_t>(outcome.err.size(), 2000));
  }
}

// A process of the run that floods the handler process with channels that never bring a
// crash, over its listening socket and its socket pair, holding more than the handler
// process has room for, costs the crashes of the others nothing: each of its processes
// holds only a few channels at once.
TEST_F(HandlerLoadTest, AProcessFloodingTheHandlerProcessCostsTheOthersNoReport) {
  const std::set<fs::path> before = test::entriesOf(reportFolder());
  const test::Outcome outcome =
      test::runProgram({"/bin/sh", "-c", "ulimit -n 1024 && exec \"$@\"", "sh",
                        test::kTalvenor.native(), "run", "--", kProgram.native(), "flood", "20"},
                       temporary_.path());
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.out, "crashed 20\n");
  long stored = 0;
  for (const fs::path& entry : test::entriesOf(reportFolder())) {
    stored += !before.contains(entry) && entry.extension() == ".json";
  }
  EXPECT_EQ(stored, 20) << outcome.err;
  EXPECT_EQ(unreportedIn(outcome.err).crashes, 0) << outcome.err;
}

// Where the program runs: under `talvenor run`'s handler process, or with the crash
// handler linked in and a handler process of its own.
enum class Protection { kRun, kLinked };

std::vector<std::string> commandFor(Protection protection, const std::vector<std::string>& mode) {
  std::vector<std::string> command =
      protection == Protection::kRun
          ? std::vector<std::string>{test::kTalvenor.native(), "run", "--", kProgram.native()}
          : std::vector<std::string>{kLinkedProgram.native()};
  command.insert(command.end(), mode.begin(), mode.end());
  return command;
}

// The process whose thread traces `pid` once one does, within the hang limit; absent if
// `pid` ended untraced.
std::optional<pid_t> tracerOf(pid_t pid) {
  const auto deadline = steady_clock::now() + kHangLimit;
  while (steady_clock::now() < deadline) {
    const std::optional<long> tracer = statusField(pid, "TracerPid");
    if (!tracer || stateOf(pid) == 'Z') {
      return std::nullopt;
    }
    if (*tracer != 0) {
      // The kernel names the tracing thread.
      if (const std::optional<long> process = statusField(static_cast<pid_t>(*tracer), "Tgid")) {
        return static_cast<pid_t>(*process);
      }
    }
  }
  return std::nullopt;
}

// A handler process stopped once it has seized the crashed program (200 threads of it,
// so that the capture takes a while) holds it no longer than the capture bound: its
// watchdog ends it, and the program dies of its own signal; `talvenor run` returns. The
// stop may come only after a fast capture: then another round is run.
TEST_F(HandlerLoadTest, AHandlerProcessStoppedInACaptureHoldsTheProgramOnlyForTheBound) {
  const test::ScopedEnvironment bound("TALVENOR_CAPTURE_BOUND", kShortBound);
  for (const Protection protection : {Protection::kRun, Protection::kLinked}) {
    SCOPED_TRACE(protection == Protection::kRun ? "talvenor run" : "linked");
    bool stoppedInCapture = false;
    for (int round = 0; round < 10 && !stoppedInCapture; ++round) {
      Job job(commandFor(protection, {"wait", "200", "fault"}), errors());
      const std::optional<long> program = job.next("pid");
      ASSERT_TRUE(program);
      const auto pid = static_cast<pid_t>(*program);
      ASSERT_EQ(::kill(pid, SIGUSR1), 0);
      const std::optional<pid_t> handler = tracerOf(pid);
      if (handler && ::kill(*handler, SIGSTOP) == 0) {
        while (stateOf(*handler) != 'T' && stateOf(*handler) != '\0') {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        stoppedInCapture = statusField(pid, "TracerPid").value_or(0) != 0 && stateOf(pid) != 'Z';
        if (!stoppedInCapture) {
          ::kill(*handler, SIGCONT);  // it had let the program go already
        }
      }
      const std::optional<int> status = job.finish();
      if (!stoppedInCapture) {
        continue;  // the capture was over before the stop came, or no stop was seen
      }
      if (!status) {
        ::kill(*handler, SIGKILL);  // not waited for by anyone yet: still its pid
      }
      ASSERT_TRUE(status) << "the program is still held after the hang limit";
      const std::string errors = test::readText(this->errors());
      if (protection == Protection::kRun) {
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 128 + SIGSEGV) << errors;
      } else {
        EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGSEGV) << errors;
      }
      EXPECT_THAT(errors, HasSubstr("held the crashed process (pid " + std::to_string(pid) +
                                    ") for " + kShortBound + " s without ending its capture"));
    }
    EXPECT_TRUE(stoppedInCapture) << "every capture was over before the handler process stopped";
  }
}

// A run's handler process stopped while idle keeps `talvenor run` waiting once the program
// has ended only for the bound: it is ended then, with one line, and the run returns the
// program's status.
TEST_F(HandlerLoadTest, AStoppedHandlerProcessKeepsTheRunWaitingOnlyForTheBound) {
  const test::ScopedEnvironment bound("TALVENOR_CAPTURE_BOUND", kShortBound);
  Job job(commandFor(Protection::kRun, {"wait", "0", "exit"}), errors());
  const std::optional<long> program = job.next("pid");
  const std::optional<long> handler = job.next("handler");
  ASSERT_TRUE(program && handler);
  ASSERT_EQ(::kill(static_cast<pid_t>(*handler), SIGSTOP), 0);
  ASSERT_EQ(::kill(static_cast<pid_t>(*program), SIGUSR1), 0);
  const std::optional<int> status = job.finish();
  if (!status) {
    ::kill(static_cast<pid_t>(*handler), SIGKILL);  // not waited for by the run yet
  }
  ASSERT_TRUE(status) << "talvenor run still waits after the hang limit";
  const std::string errors = test::readText(this->errors());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << errors;
  EXPECT_THAT(errors, HasSubstr("the handler process (pid " + std::to_string(*handler) +
                                ") had not ended"));
}

}  // namespace
}  // namespace talvenor
