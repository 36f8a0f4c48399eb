// The crash supervisor against what the kernel and the program's environment can do to it:
// a thread that cannot be stopped, an exec racing the crash, streams whose reader has gone
// or that are full, a file size limit, a daemon that outlives the program, and a pid used
// a second time. Every run must end within its bound with the program's own status, one
// report per crash, and nothing but reports in the report folder.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "program_runner.h"
#include "project_paths.h"
#include "run_modes.h"
#include "run_reports.h"
#include "sanitized_build.h"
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
using ::testing::SizeIs;

const fs::path kProgramSource = test::kSourceDir / "tests" / "tools" / "hostile_program.c";
const fs::path kProgram = test::kBinaryDir / "tests" / "hostile_program";
constexpr const char* kReportFolder = "group.org.talvenor.demo/CrashReports";
constexpr int kCrashed = 128 + SIGSEGV;
// Far beyond any healthy run, even under sanitizers on a loaded machine: only a hang
// reaches it.
constexpr auto kHangLimit = std::chrono::seconds(60);

std::string buildProgram() {
  return test::buildProgramOnce(kProgram, {kProgramSource}, [](const std::string& output) {
    return "cc -g -O1 -fno-omit-frame-pointer -pthread -o " + test::shellQuote(output) + " " +
           test::shellQuote(kProgramSource.native());
  });
}

// A descriptor, closed with the object.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~Descriptor() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Descriptor read;
  Descriptor write;
};

Pipe makePipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2: " << std::strerror(errno);
    return {};
  }
  return {Descriptor(ends[0]), Descriptor(ends[1])};
}

// The numbers N of the lines "WORD N" of a program's output, in order.
std::vector<long> numbersAfter(const std::string& output, const std::string& word) {
  std::vector<long> numbers;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.starts_with(word + " ")) {
      numbers.push_back(std::stol(line.substr(word.size() + 1)));
    }
  }
  return numbers;
}

// The first "WORD N" line of a file the program writes, waited for.
std::optional<long> awaitNumber(const fs::path& file, const std::string& word) {
  const auto deadline = steady_clock::now() + kHangLimit;
  while (steady_clock::now() < deadline) {
    const std::vector<long> numbers = numbersAfter(test::readText(file), word);
    if (!numbers.empty()) {
      return numbers.front();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ADD_FAILURE() << "no line \"" << word << " N\" in " << file;
  return std::nullopt;
}

// One line from a pipe, waited for.
std::optional<std::string> readLine(int fd) {
  std::string line;
  const auto deadline = steady_clock::now() + kHangLimit;
  while (steady_clock::now() < deadline) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 20) <= 0) {
      continue;
    }
    char c = 0;
    if (::read(fd, &c, 1) != 1) {
      break;
    }
    if (c == '\n') {
      return line;
    }
    line += c;
  }
  ADD_FAILURE() << "no line from the pipe; got \"" << line << "\"";
  return std::nullopt;
}

// Whether a process is gone or a zombie, and whether something traces it.
struct ProcessState {
  bool alive = false;
  bool traced = false;
};

ProcessState stateOf(pid_t pid) {
  const std::string status = test::readText("/proc/" + std::to_string(pid) + "/status");
  ProcessState state;
  state.alive = !status.empty() && status.find("\nState:\tZ") == std::string::npos;
  const auto tracer = status.find("\nTracerPid:\t");
  state.traced = tracer != std::string::npos && status.compare(tracer + 12, 2, "0\n") != 0;
  return state;
}

// What a run is given: the program's arguments, the standard output and error of what is
// started (-1 for closed), and what to change in its process before it starts.
struct Launch {
  std::vector<std::string> arguments;
  int out = -1;
  int err = -1;
  std::function<void()> prepare = [] {};
  bool supervised = true;  // false: the program alone, for comparison
  test::RunMode mode = test::RunMode::kCrashHandler;
};

// A `talvenor run` of the program (or the program alone) in a process group of its own,
// as a shell starts a job.
class Job {
 public:
  explicit Job(const Launch& launch) {
    std::vector<std::string> command = {kProgram.native()};
    if (launch.supervised) {
      command = test::talvenorRun(launch.mode);
      command.push_back(kProgram.native());
    }
    command.insert(command.end(), launch.arguments.begin(), launch.arguments.end());
    std::vector<char*> argv;
    for (std::string& argument : command) {
      argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      for (const auto& [from, to] :
           {std::pair{launch.out, STDOUT_FILENO}, std::pair{launch.err, STDERR_FILENO}}) {
        if (from < 0) {
          ::close(to);
        } else if (::dup2(from, to) < 0) {
          ::_exit(126);
        }
      }
      launch.prepare();
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    EXPECT_GT(pid_, 0) << std::strerror(errno);
  }
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  // A run that did not end is killed, with every process it named.
  ~Job() {
    if (pid_ > 0 && !ended_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      for (pid_t pid : named_) {
        ::kill(pid, SIGKILL);
      }
    }
  }

  // Remembers a process the program named, to be killed should the run hang.
  void name(std::optional<long> pid) {
    if (pid) {
      named_.push_back(static_cast<pid_t>(*pid));
    }
  }

  // The exit code, or minus the signal that ended it; absent, with a failure, when it
  // did not end in time.
  std::optional<int> finish() {
    const auto deadline = steady_clock::now() + kHangLimit;
    while (pid_ > 0 && steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        ended_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "the run did not end within " << kHangLimit.count() << " s";
    return std::nullopt;
  }

 private:
  pid_t pid_ = -1;
  bool ended_ = false;
  std::vector<pid_t> named_;
};

class SupervisorHostileTest : public ::testing::TestWithParam<test::RunMode> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(test::kTalvenor))
        << test::kTalvenor << " is missing: build the project first";
    if (std::system("command -v cc >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "cc is not installed; the test programs are compiled at test time";
    }
    ASSERT_EQ(buildProgram(), "");
  }

  fs::path scratch(const std::string& name) const { return temporary_.path() / name; }
  fs::path reportFolder() const { return scratch("containers") / kReportFolder; }

  // A new file in the scratch folder, for writing.
  Descriptor create(const std::string& name) const {
    const int fd = ::open(scratch(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0) << std::strerror(errno);
    return Descriptor(fd);
  }

  // Every report the runs so far left, decoded; anything else in the folder (a temporary
  // file, a document that does not decode) is a failure.
  std::vector<TalvenorReport> reports() const {
    std::vector<TalvenorReport> found;
    for (const fs::path& entry : test::entriesOf(reportFolder())) {
      EXPECT_EQ(entry.extension(), ".json") << entry;
      EXPECT_FALSE(entry.filename().native().starts_with(".")) << entry;
      if (auto report = decodeReport(test::readText(entry))) {
        found.push_back(std::move(*report));
      } else {
        ADD_FAILURE() << entry << " does not decode";
      }
    }
    return found;
  }

  void clearReports() const { fs::remove_all(reportFolder()); }

  test::TemporaryDirectory temporary_;
  test::ScopedEnvironment containers_{"TALVENOR_CONTAINERS", scratch("containers").native()};
};

std::uint64_t crashedId(const TalvenorReport& report) {
  const auto crashed = report.crashedThread();
  return crashed ? crashed->id : 0;
}

TEST_P(SupervisorHostileTest, AThreadThatCannotBeStoppedIsNamedAndWaitedForNoLonger) {
  // One thread waits in the kernel under a vfork child that stopped itself; no interrupt
  // stops it until the child goes on.
  const Descriptor out = create("out");
  const Descriptor err = create("err");
  Job job({.arguments = {"vfork-parked"}, .out = out.get(), .err = err.get(), .mode = GetParam()});
  const std::string output = scratch("out");
  const std::optional<long> child = awaitNumber(output, "vfork-child");
  job.name(child);
  job.name(awaitNumber(output, "pid"));
  const std::optional<int> status = job.finish();
  const std::string errors = test::readText(scratch("err"));
  ASSERT_EQ(status, kCrashed) << errors;

  const std::vector<TalvenorReport> found = reports();
  ASSERT_THAT(found, SizeIs(1)) << errors;
  const TalvenorReport& report = found[0];
  const std::optional<long> crasher = awaitNumber(output, "crasher");
  const std::optional<long> parkedId = awaitNumber(output, "parked");
  ASSERT_TRUE(crasher && parkedId);
  EXPECT_EQ(crashedId(report), static_cast<std::uint64_t>(*crasher));
  const auto parked = std::find_if(report.threads.begin(), report.threads.end(), [&](auto& t) {
    return t.id == static_cast<std::uint64_t>(*parkedId);
  });
  ASSERT_NE(parked, report.threads.end());
  EXPECT_EQ(parked->name, "parked");
  EXPECT_FALSE(parked->isCrashed);
  EXPECT_THAT(parked->frames, IsEmpty());
  EXPECT_FALSE(parked->registers.contains("pc"));
  EXPECT_FALSE(parked->registers.contains("sp"));

  // The stopped child outlives the program, as it would have: released, still stopped.
  ASSERT_TRUE(child);
  const ProcessState left = stateOf(static_cast<pid_t>(*child));
  EXPECT_FALSE(left.traced);
  if (left.alive) {
    ::kill(static_cast<pid_t>(*child), SIGKILL);
  }
}

TEST_P(SupervisorHostileTest, TheCrashLandsBeforeAnotherThreadRunsAgain) {
  // Another thread calls execve 50 ms after the fault, while the capture holds it: run
  // alone, the program always dies of the fault first. The supervisor stops every thread
  // at the fault itself; the run's handler process, ready before the program starts, within
  // a fraction of a millisecond of it. Which comes first once the capture
  // lets go is up to the scheduler, so a few rounds are run.
  if (test::kSanitized && GetParam() == test::RunMode::kCrashHandler) {
    GTEST_SKIP() << "a sanitized handler process can take longer than the program's 50 ms "
                    "to stop its threads; the plain build runs this";
  }
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    clearReports();
    const Descriptor out = create("out");
    const Descriptor err = create("err");
    Job job({.arguments = {"exec-race"}, .out = out.get(), .err = err.get(), .mode = GetParam()});
    const std::optional<int> status = job.finish();
    const std::string errors = test::readText(scratch("err"));
    EXPECT_EQ(status, kCrashed) << errors;
    const std::vector<TalvenorReport> found = reports();
    ASSERT_THAT(found, SizeIs(1)) << errors;
    const std::vector<long> crasher = numbersAfter(test::readText(scratch("out")), "crasher");
    ASSERT_THAT(crasher, SizeIs(1));
    EXPECT_EQ(crashedId(found[0]), static_cast<std::uint64_t>(crasher[0]));
  }
}

TEST_P(SupervisorHostileTest, ItsOwnStreamsAndLimitsCostAtMostTheMessage) {
  // What the run's standard streams and limits are; each time the program waits for
  // SIGUSR1 and then faults.
  struct Case {
    const char* name;
    std::function<void(Launch&, std::vector<Descriptor>& keep)> setUp;
    bool reported = true;
    const char* message = "";  // what standard error must say, when it is readable
  };
  const auto fileSizeLimit = [](rlim_t soft, rlim_t hard) {
    return [soft, hard] {
      const rlimit limit{soft, hard};
      ::setrlimit(RLIMIT_FSIZE, &limit);
    };
  };
  const Case cases[] = {
      {"standard error closed", [](Launch& launch, auto&) { launch.err = -1; }},
      {"standard error on a full device",
       [](Launch& launch, auto& keep) {
         keep.emplace_back(::open("/dev/full", O_WRONLY | O_CLOEXEC));
         launch.err = keep.back().get();
       }},
      {"standard error on a full pipe nobody reads",
       [](Launch& launch, auto& keep) {
         Pipe full = makePipe();
         ::fcntl(full.write.get(), F_SETFL, O_NONBLOCK);
         const std::string block(4096, 'x');
         while (::write(full.write.get(), block.data(), block.size()) > 0) {
         }
         ::fcntl(full.write.get(), F_SETFL, 0);
         launch.err = full.write.get();
         keep.push_back(std::move(full.read));
         keep.push_back(std::move(full.write));
       }},
      {"a soft file size limit of 512 bytes",
       [&](Launch& launch, auto&) { launch.prepare = fileSizeLimit(512, RLIM_INFINITY); }, true,
       "talvenor: crash report "},
      {"a hard file size limit of 512 bytes",
       [&](Launch& launch, auto&) { launch.prepare = fileSizeLimit(512, 512); }, false,
       "Could not write the crash report: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clearReports();
    const Descriptor out = create("out");
    const Descriptor err = create("err");
    Launch launch{
        .arguments = {"wait-fault"}, .out = out.get(), .err = err.get(), .mode = GetParam()};
    std::vector<Descriptor> keep;
    c.setUp(launch, keep);
    Job job(launch);
    const std::optional<long> pid = awaitNumber(scratch("out"), "pid");
    ASSERT_TRUE(pid);
    job.name(pid);
    ASSERT_EQ(::kill(static_cast<pid_t>(*pid), SIGUSR1), 0);
    const std::optional<int> status = job.finish();
    const std::string errors = test::readText(scratch("err"));
    EXPECT_EQ(status, kCrashed) << errors;
    const std::vector<TalvenorReport> found = reports();
    EXPECT_THAT(found, SizeIs(c.reported ? 1 : 0)) << errors;
    if (c.reported && found.size() == 1) {
      EXPECT_EQ(crashedId(found[0]), static_cast<std::uint64_t>(*pid));
    }
    EXPECT_THAT(errors, HasSubstr(c.message));
  }
}

TEST_P(SupervisorHostileTest, AReaderThatHasGoneCostsAtMostTheMessage) {
  // `talvenor run PROGRAM 2>&1 | head -n 1`: the program's first line is read, and the
  // reader is gone before the crash is told.
  Pipe both = makePipe();
  Job job({.arguments = {"wait-fault"},
           .out = both.write.get(),
           .err = both.write.get(),
           .mode = GetParam()});
  both.write.reset();
  const std::optional<std::string> first = readLine(both.read.get());
  ASSERT_TRUE(first && first->starts_with("pid "));
  const pid_t pid = static_cast<pid_t>(std::stol(first->substr(4)));
  job.name(pid);
  both.read.reset();
  ASSERT_EQ(::kill(pid, SIGUSR1), 0);
  EXPECT_EQ(job.finish(), kCrashed);
  const std::vector<TalvenorReport> found = reports();
  ASSERT_THAT(found, SizeIs(1));
  EXPECT_EQ(crashedId(found[0]), static_cast<std::uint64_t>(pid));
}

TEST_P(SupervisorHostileTest, TheProgramStartsWithTheSettingsItWasGiven) {
  // The supervisor ignores SIGPIPE and SIGXFSZ, raises its file size limit and fills or
  // reopens its standard descriptors for itself; the program sees none of it.
  struct Case {
    const char* name;
    std::function<void()> prepare;
    bool closeError = false;
    bool errorOnPipe = false;
  };
  const Case cases[] = {
      {"as they come", [] {}},
      {"SIGPIPE and SIGXFSZ ignored",
       [] {
         std::signal(SIGPIPE, SIG_IGN);
         std::signal(SIGXFSZ, SIG_IGN);
       }},
      {"SIGINT ignored, SIGTERM and SIGPIPE blocked",
       [] {
         std::signal(SIGINT, SIG_IGN);
         sigset_t blocked;
         sigemptyset(&blocked);
         sigaddset(&blocked, SIGTERM);
         sigaddset(&blocked, SIGPIPE);
         sigprocmask(SIG_BLOCK, &blocked, nullptr);
       }},
      {"a soft file size limit below the hard one",
       [] {
         const rlimit limit{512, 1 << 20};
         ::setrlimit(RLIMIT_FSIZE, &limit);
       }},
      {"standard error closed", [] {}, true},
      {"standard error on a pipe", [] {}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string printed[2];
    for (const bool supervised : {false, true}) {
      const Descriptor out = create("out");
      Pipe pipe = makePipe();
      const Descriptor err = create("err");
      const int error = c.closeError ? -1 : c.errorOnPipe ? pipe.write.get() : err.get();
      Job job({.arguments = {"settings"},
               .out = out.get(),
               .err = error,
               .prepare = c.prepare,
               .supervised = supervised,
               .mode = GetParam()});
      EXPECT_EQ(job.finish(), 0) << test::readText(scratch("err"));
      printed[supervised] = test::readText(scratch("out"));
    }
    EXPECT_THAT(printed[0], HasSubstr("fd 2 "));
    EXPECT_EQ(printed[1], printed[0]);
  }
  EXPECT_THAT(reports(), IsEmpty());
}

TEST_P(SupervisorHostileTest, ServesProcessesThatOutliveTheProgram) {
  // The program exits 3 at once; its worker crashes 300 ms later, in a session of its own.
  const Descriptor out = create("out");
  const Descriptor err = create("err");
  Job job({.arguments = {"daemon"}, .out = out.get(), .err = err.get(), .mode = GetParam()});
  const std::optional<long> worker = awaitNumber(scratch("out"), "worker");
  job.name(worker);
  const std::optional<int> status = job.finish();
  const std::string errors = test::readText(scratch("err"));
  EXPECT_EQ(status, 3) << errors;  // the program's status, not the worker's
  const std::vector<TalvenorReport> found = reports();
  ASSERT_THAT(found, SizeIs(1)) << errors;
  ASSERT_TRUE(worker);
  EXPECT_EQ(crashedId(found[0]), static_cast<std::uint64_t>(*worker));
  EXPECT_FALSE(stateOf(static_cast<pid_t>(*worker)).alive);
}

TEST_P(SupervisorHostileTest, APidUsedAgainIsANewProcess) {
  // A child crashes; a second child, under the same pid, crashes too.
  const Descriptor out = create("out");
  const Descriptor err = create("err");
  Job job({.arguments = {"pid-reuse"}, .out = out.get(), .err = err.get(), .mode = GetParam()});
  const std::optional<int> status = job.finish();
  const std::string output = test::readText(scratch("out"));
  const std::string errors = test::readText(scratch("err"));
  if (output.find("no-reuse") != std::string::npos) {
    GTEST_SKIP() << "this system gives no child a pid of its choosing";
  }
  EXPECT_EQ(status, 0) << errors;
  const std::vector<long> crashers = numbersAfter(output, "crasher");
  ASSERT_THAT(crashers, SizeIs(2)) << output;
  ASSERT_EQ(crashers[0], crashers[1]);
  const std::vector<TalvenorReport> found = reports();
  ASSERT_THAT(found, SizeIs(2)) << errors;
  for (const TalvenorReport& report : found) {
    EXPECT_EQ(crashedId(report), static_cast<std::uint64_t>(crashers[0]));
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, SupervisorHostileTest, test::kRunModes, test::runModeName);

}  // namespace
}  // namespace talvenor
