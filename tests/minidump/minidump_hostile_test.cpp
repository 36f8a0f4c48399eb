// Crashes a minidump's copy must survive (tests/minidump/hostile_program.c): a thousand
// threads, a 64 MiB stack, and a crashed thread whose stack pointer leads into memory that
// cannot be read as a stack. Through the crash handler and under ptrace, the report is
// stored, and the minidump beside it stays within its size limit, reads back whole and lists
// every thread of the process.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "minidump_reader_tools.h"
#include "program_runner.h"
#include "project_paths.h"
#include "scoped_environment.h"
#include "talvenor/report_json.h"
#include "temp_directory.h"

namespace talvenor {
namespace {

namespace fs = std::filesystem;
using namespace test::minidumps;

const fs::path kHostileSource = test::kSourceDir / "tests" / "minidump" / "hostile_program.c";

std::string buildHostileProgram() {
  fs::create_directories(kBuilt);
  return test::buildProgramOnce(
      kBuilt / "hostile-program", {kHostileSource}, [](const std::string& output) {
        return std::string(TALVENOR_C_COMPILER) + " -g -O0 -fno-omit-frame-pointer -pthread -o " +
               test::shellQuote(output) + " " + test::shellQuote(kHostileSource.native());
      });
}

// The report a "talvenor: crash report PATH" line in `err` names; empty when none does.
fs::path reportNamedIn(const std::string& err) {
  const std::string lead = "talvenor: crash report ";
  const std::size_t at = err.find(lead);
  if (at == std::string::npos) {
    return {};
  }
  return err.substr(at + lead.size(), err.find('\n', at) - at - lead.size());
}

// The thread count minidump_dump gives in its thread list; -1 when it gives none.
long threadCountIn(const std::string& dumped) {
  const std::string lead = "MinidumpThreadList\n  thread_count = ";
  const std::size_t at = dumped.find(lead);
  return at == std::string::npos ? -1 : std::stol(dumped.substr(at + lead.size()));
}

// minidump_dump's error lines.
std::vector<std::string> readErrors(const std::string& dumped) {
  std::istringstream lines(dumped);
  std::vector<std::string> errors;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("ERROR:") != std::string::npos) {
      errors.push_back(line);
    }
  }
  return errors;
}

struct HostileCase {
  const char* name;
  const char* argument;
  long threads;  // the process's, when it crashes
  bool trace;
  // The crashed thread's stack pointer leads into no readable memory: the thread has no
  // stack in the minidump, which the reader tells as an empty memory region.
  bool stackless = false;
};

class MinidumpHostileTest : public ::testing::TestWithParam<HostileCase> {};

TEST_P(MinidumpHostileTest, ReportStoredAndMinidumpReadsBack) {
  REQUIRE_READER();
  ASSERT_EQ(buildHostileProgram(), "");
  const HostileCase& hostile = GetParam();
  const test::TemporaryDirectory temporary;
  const test::ScopedEnvironment containers("TALVENOR_CONTAINERS",
                                           (temporary.path() / "containers").native());
  const test::ScopedEnvironment config("TALVENOR_CONFIG", (temporary.path() / "none").native());

  std::vector<std::string> command = {test::kTalvenor.native(), "run", "--minidump"};
  if (hostile.trace) {
    command.push_back("--trace");
  }
  command.insert(command.end(), {"--", (kBuilt / "hostile-program").native(), hostile.argument});
  const test::Outcome run = test::runProgram(command, temporary.path());
  EXPECT_EQ(run.status, 128 + SIGSEGV) << run.err;

  const fs::path reportPath = reportNamedIn(run.err);
  ASSERT_TRUE(!reportPath.empty() && fs::is_regular_file(reportPath)) << run.err;
  const auto report = decodeReport(test::readText(reportPath));
  ASSERT_TRUE(report) << reportPath;
  // A report lists at most 256 threads, the minidump every one up to its own limit.
  EXPECT_EQ(static_cast<long>(report->threads.size()), std::min(hostile.threads, 256L));
  EXPECT_TRUE(std::any_of(report->threads.begin(), report->threads.end(),
                          [](const TalvenorReport::Thread& thread) { return thread.isCrashed; }));

  const fs::path minidump = fs::path(reportPath).replace_extension(".dmp");
  ASSERT_TRUE(fs::is_regular_file(minidump)) << run.err;
  EXPECT_LE(fs::file_size(minidump), 16u << 20);
  const auto dumped = test::compiled::run(test::compiled::quote(readerTool("minidump_dump")) + " " +
                                          test::compiled::quote(minidump.native()));
  std::vector<std::string> errors = readErrors(dumped.output);
  if (hostile.stackless) {
    EXPECT_EQ(std::erase_if(errors,
                            [](const std::string& error) {
                              return error.find("memory region problem, 0x0+0x0") !=
                                     std::string::npos;
                            }),
              1u);
  }
  EXPECT_EQ(errors, std::vector<std::string>{});
  EXPECT_EQ(threadCountIn(dumped.output), hostile.threads);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MinidumpHostileTest,
    ::testing::Values(HostileCase{"Threads", "threads", 1001, false},
                      HostileCase{"ThreadsTraced", "threads", 1001, true},
                      HostileCase{"BigStack", "big-stack", 2, false},
                      HostileCase{"BigStackTraced", "big-stack", 2, true},
                      HostileCase{"StackInVvar", "vvar", 2, false},
                      HostileCase{"StackInSharedZero", "shared-zero", 2, false},
                      HostileCase{"StackInProtNone", "prot-none", 2, false, true},
                      HostileCase{"StackInProtNoneTraced", "prot-none", 2, true, true},
                      HostileCase{"StackUnmapped", "unmapped", 2, false, true},
                      HostileCase{"StackUnmappedTraced", "unmapped", 2, true, true}),
    [](const ::testing::TestParamInfo<HostileCase>& tested) {
      return std::string(tested.param.name);
    });

}  // namespace
}  // namespace talvenor
