// `talvenor run` end to end, under the crash handler and under the ptrace supervisor: what
// a report says of the Linux process itself. The process record (pid, parent, user,
// command line, executable, thread count, the signal with its code and fault address or
// sender), the crashed thread's registers under the machine's names, every image's whole
// build id as readelf prints it, stacks and thread lists the limits cut, and why an
// image's file gave no names.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "program_runner.h"
#include "project_paths.h"
#include "run_modes.h"
#include "run_reports.h"
#include "scoped_environment.h"
#include "talvenor/report.h"
#include "temp_directory.h"

namespace talvenor {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::Key;
using ::testing::Not;
using ::testing::Optional;

using test::kBinaryDir;
using test::shellQuote;

const fs::path kProgramSource = test::kSourceDir / "tests" / "tools" / "process_facts.c";
const fs::path kProgram = kBinaryDir / "tests" / "process_facts";
// The hostile-files tests' program and another build of it (see hostile_files_test.cpp).
const fs::path kHostileSource = test::kSourceDir / "tests" / "tools" / "hostile_files.c";
const fs::path kHostile = kBinaryDir / "tests" / "hostile_files";
const fs::path kHostileUpgraded = kBinaryDir / "tests" / "hostile_files_upgraded";

constexpr const char* kReportFolder = "group.org.talvenor.demo/CrashReports";
// The report's limits: so many threads, so many frames a thread.
constexpr std::size_t kThreadLimit = 256;
constexpr std::size_t kFrameLimit = 256;

std::string build(const fs::path& program, const fs::path& source, const std::string& flags) {
  return test::buildProgramOnce(program, {source}, [&](const std::string& output) {
    return "cc -g -O1 -fno-omit-frame-pointer " + flags + " -o " + shellQuote(output) + " " +
           shellQuote(source.native());
  });
}

// The number after "WORD " at the start of a line of the program's output.
std::optional<std::int64_t> said(const std::string& out, const std::string& word) {
  const std::string key = word + " ";
  for (std::size_t at = 0; at < out.size();) {
    const std::size_t end = std::min(out.find('\n', at), out.size());
    if (out.compare(at, key.size(), key) == 0) {
      return std::stoll(out.substr(at + key.size(), end - at - key.size()));
    }
    at = end + 1;
  }
  return std::nullopt;
}

// The build id `readelf -n` prints for a file, or absent when it prints none.
std::optional<std::string> readelfBuildId(const std::string& path) {
  const std::string command = "readelf -n --wide " + shellQuote(path) + " 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    return std::nullopt;
  }
  std::string text;
  char buffer[4096];
  for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
    text.append(buffer, got);
  }
  ::pclose(pipe);
  const std::string key = "Build ID: ";
  const std::size_t at = text.find(key);
  if (at == std::string::npos) {
    return std::nullopt;
  }
  const std::size_t start = at + key.size();
  return text.substr(start, text.find_first_not_of("0123456789abcdef", start) - start);
}

class TalvenorRunProcessTest : public ::testing::TestWithParam<test::RunMode> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(test::kTalvenor))
        << test::kTalvenor << " is missing: build the project first";
    if (std::system("command -v cc >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "cc is not installed; the crashing test program is compiled at test time";
    }
    ASSERT_EQ(build(kProgram, kProgramSource, "-pthread"), "");
  }

  fs::path reportFolder() const { return temporary_.path() / "containers" / kReportFolder; }

  // Runs a program under `talvenor run` in the test's mode, and reads the one report it
  // wrote; absent, with a failure, when it wrote none.
  std::optional<TalvenorReport> crash(const fs::path& program,
                                      const std::vector<std::string>& arguments,
                                      test::Outcome& outcome) const {
    std::vector<std::string> command = test::talvenorRun(GetParam());
    command.push_back(program.native());
    command.insert(command.end(), arguments.begin(), arguments.end());
    const std::set<fs::path> before = test::entriesOf(reportFolder());
    outcome = test::runProgram(command, temporary_.path());
    EXPECT_EQ(outcome.status, 128 + SIGSEGV) << outcome.err;
    return test::newReport(reportFolder(), before, outcome.err);
  }

  test::TemporaryDirectory temporary_;
  test::ScopedEnvironment containers_{"TALVENOR_CONTAINERS",
                                      (temporary_.path() / "containers").native()};
};

TEST_P(TalvenorRunProcessTest, NullDereferenceNamesTheProcessAndItsFault) {
  test::Outcome outcome;
  const auto report = crash(kProgram, {"null", "two words", ""}, outcome);
  ASSERT_TRUE(report.has_value());
  const auto pid = said(outcome.out, "pid");
  const auto parentPid = said(outcome.out, "ppid");
  ASSERT_TRUE(pid && parentPid) << outcome.out;

  ASSERT_TRUE(report->process.has_value());
  const TalvenorReport::Process& process = *report->process;
  EXPECT_EQ(process.pid, *pid);
  EXPECT_EQ(process.parentPid, *parentPid);
  EXPECT_EQ(process.uid, ::getuid());
  EXPECT_EQ(process.commandLine,
            (std::vector<std::string>{kProgram.native(), "null", "two words", ""}));
  EXPECT_EQ(process.executablePath, fs::canonical(kProgram).native());
  EXPECT_EQ(process.threadCount, 1U);
  EXPECT_EQ(process.signal, (TalvenorReport::Signal{.number = SIGSEGV,
                                                    .name = "SIGSEGV",
                                                    .code = SEGV_MAPERR,
                                                    .codeName = "SEGV_MAPERR",
                                                    .address = 0}));
  const auto crashed = report->crashedThread();
  ASSERT_TRUE(crashed.has_value());
  EXPECT_EQ(crashed->id, static_cast<std::uint64_t>(*pid));
  EXPECT_FALSE(crashed->stackCut);
}

TEST_P(TalvenorRunProcessTest, SentSignalNamesItsSenderAndNoAddress) {
  test::Outcome outcome;
  const auto report = crash(kProgram, {"sent"}, outcome);
  ASSERT_TRUE(report.has_value());
  const auto sender = said(outcome.out, "sender");
  ASSERT_TRUE(sender.has_value()) << outcome.out;

  ASSERT_TRUE(report->process.has_value());
  EXPECT_EQ(report->process->signal, (TalvenorReport::Signal{.number = SIGSEGV,
                                                             .name = "SIGSEGV",
                                                             .code = SI_USER,
                                                             .codeName = "SI_USER",
                                                             .senderPid = *sender,
                                                             .senderUid = ::getuid()}));
}

TEST_P(TalvenorRunProcessTest, CrashedThreadHasTheMachineRegisters) {
#if !defined(__x86_64__)
  GTEST_SKIP() << "the register names checked are x86_64's";
#else
  test::Outcome outcome;
  const auto report = crash(kProgram, {"null"}, outcome);
  ASSERT_TRUE(report.has_value());
  const auto crashed = report->crashedThread();
  ASSERT_TRUE(crashed.has_value());
  ASSERT_FALSE(crashed->frames.empty());
  const auto& registers = crashed->registers;
  for (const char* name :
       {"rax", "rbx", "rcx", "rdx", "rsi", "rdi", "rbp",    "rsp",     "r8",      "r9",       "r10",
        "r11", "r12", "r13", "r14", "r15", "rip", "eflags", "fs_base", "gs_base", "exception"}) {
    EXPECT_THAT(registers, Contains(Key(name))) << name;
  }
  for (const char* name : {"pc", "lr", "fp", "sp", "esr"}) {
    EXPECT_THAT(registers, Not(Contains(Key(name)))) << name;
  }
  EXPECT_EQ(registers.at("rip"), crashed->frames[0].address);
  // The C library keeps each thread's control block at fs_base.
  EXPECT_NE(registers.at("fs_base"), 0U);
#endif
}

TEST_P(TalvenorRunProcessTest, EveryImageHasTheBuildIdReadelfPrints) {
  test::Outcome outcome;
  const auto report = crash(kProgram, {"null"}, outcome);
  ASSERT_TRUE(report.has_value());
  std::size_t withBuildId = 0;
  for (const TalvenorReport::Image& image : report->images) {
    SCOPED_TRACE(image.path);
    EXPECT_EQ(image.buildID, readelfBuildId(image.path));
    withBuildId += image.buildID.has_value() ? 1U : 0U;
  }
  // A report lists the images its frames lie in: the program and the C library at least.
  EXPECT_GE(withBuildId, 2U);
}

TEST_P(TalvenorRunProcessTest, CountsEveryThreadPastTheThreadLimit) {
  test::Outcome outcome;
  const auto report = crash(kProgram, {"threads", "300"}, outcome);
  ASSERT_TRUE(report.has_value());
  ASSERT_TRUE(report->process.has_value());
  EXPECT_EQ(report->process->threadCount, 300U);
  EXPECT_EQ(report->threads.size(), kThreadLimit);
  const auto crashed = report->crashedThread();
  ASSERT_TRUE(crashed.has_value());
  EXPECT_EQ(crashed->id, static_cast<std::uint64_t>(said(outcome.out, "pid").value_or(0)));
}

TEST_P(TalvenorRunProcessTest, MarksTheStackTheFrameLimitCut) {
  test::Outcome outcome;
  const auto report = crash(kProgram, {"recurse", "400"}, outcome);
  ASSERT_TRUE(report.has_value());
  const auto crashed = report->crashedThread();
  ASSERT_TRUE(crashed.has_value());
  EXPECT_EQ(crashed->frames.size(), kFrameLimit);
  EXPECT_TRUE(crashed->stackCut);
}

// The executable renamed over by another build, as a package update does, is no longer
// the mapped file: the report says so beside the image whose frames have no names.
// An executable an upgrade replaced while it ran is still mapped, and the kernel keeps the
// mapped file reachable: its frames are named from it, not from the new build at its path,
// and the report marks that the file was gone.
TEST_P(TalvenorRunProcessTest, NamesAReplacedExecutableFromTheFileItMapped) {
  ASSERT_EQ(build(kHostile, kHostileSource, ""), "");
  ASSERT_EQ(build(kHostileUpgraded, kHostileSource, "-DUPGRADED"), "");
  const test::TemporaryDirectory directory;
  const fs::path program = directory.path() / "replaced";
  fs::copy_file(kHostile, program);
  fs::copy_file(kHostileUpgraded, directory.path() / "upgrade");

  test::Outcome outcome;
  const auto report = crash(program, {"replace", (directory.path() / "upgrade").native()}, outcome);
  ASSERT_TRUE(report.has_value());
  std::size_t others = 0;
  for (const TalvenorReport::Image& image : report->images) {
    SCOPED_TRACE(image.path);
    EXPECT_EQ(image.fileNotUsed, std::nullopt);
    if (image.path == program.native()) {
      EXPECT_TRUE(image.fileDeleted);
    } else if (image.buildID) {
      EXPECT_FALSE(image.fileDeleted);
      ++others;
    }
  }
  EXPECT_GE(others, 1U);  // the C library
  EXPECT_TRUE(std::any_of(report->images.begin(), report->images.end(),
                          [&](const auto& image) { return image.path == program.native(); }));
  ASSERT_TRUE(report->process.has_value());
  EXPECT_EQ(report->process->executablePath, program.native()) << "the path the process ran";
  const auto crashed = report->crashedThread();
  ASSERT_TRUE(crashed.has_value());
  const std::vector<std::string> names = test::frameNames(*crashed);
  EXPECT_THAT(names, Contains("main"));
  EXPECT_THAT(names, Not(Contains(::testing::StartsWith("upgraded_"))));
  EXPECT_THAT(outcome.err, Not(::testing::HasSubstr("its frames have no names")));
}

INSTANTIATE_TEST_SUITE_P(Modes, TalvenorRunProcessTest, test::kRunModes, test::runModeName);

}  // namespace
}  // namespace talvenor
