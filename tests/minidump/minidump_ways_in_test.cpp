// The same crash, captured each way a crash reaches talvenor: through the crash handler
// (`run --minidump`), under ptrace (`run --trace --minidump`) and from its core (`coredump
// --minidump`). The independent reader walks each minidump's crashed thread to the same
// frames.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "core_files.h"
#include "minidump_reader_tools.h"
#include "program_runner.h"
#include "project_paths.h"
#include "scoped_environment.h"
#include "temp_directory.h"

namespace talvenor {
namespace {

namespace fs = std::filesystem;
using namespace test::minidumps;

// The minidump beside the report that a "talvenor: crash report PATH" line names in `err`.
fs::path minidumpNamedIn(const std::string& err) {
  const std::string lead = "talvenor: crash report ";
  const std::size_t at = err.find(lead);
  if (at == std::string::npos) {
    return {};
  }
  fs::path path = err.substr(at + lead.size(), err.find('\n', at) - at - lead.size());
  return path.replace_extension(".dmp");
}

// The crashed thread's frames as the walker names them ("module!function [file : line +
// offset]"), without their positions or addresses, which differ from one process to the next.
std::vector<std::string> crashedFrames(const std::string& walked) {
  std::istringstream lines(walked);
  std::string line;
  bool inCrashed = false;
  std::vector<std::string> frames;
  while (std::getline(lines, line)) {
    if (line.starts_with("Thread ")) {
      inCrashed = line.find("(crashed)") != std::string::npos;
    } else if (inCrashed && line.find('!') != std::string::npos &&
               line.find(" [") != std::string::npos) {
      frames.push_back(line.substr(line.find_first_not_of(" 0123456789")));
    }
  }
  return frames;
}

TEST(MinidumpWaysInTest, HandlerTraceAndCoreGiveTheSameCrashedFrames) {
  REQUIRE_READER();
  ASSERT_EQ(buildCrashingProgram(), "");
  const test::TemporaryDirectory temporary;
  const test::ScopedEnvironment containers("TALVENOR_CONTAINERS",
                                           (temporary.path() / "containers").native());
  const test::ScopedEnvironment config("TALVENOR_CONFIG", (temporary.path() / "none").native());
  const fs::path program = kBuilt / "crashing-program";

  std::vector<std::pair<std::string, fs::path>> minidumps;
  for (const bool trace : {false, true}) {
    std::vector<std::string> command = {test::kTalvenor.native(), "run", "--minidump"};
    if (trace) {
      command.push_back("--trace");
    }
    command.insert(command.end(), {"--", program.native(), "thread"});
    const test::Outcome run = test::runProgram(command, temporary.path());
    EXPECT_EQ(run.status, 128 + SIGSEGV) << run.err;
    minidumps.push_back({trace ? "run --trace" : "run", minidumpNamedIn(run.err)});
  }
  std::string why;
  const auto core =
      test::runForCore(test::shellQuote(program.native()) + " thread", temporary.path(), why);
  if (core) {
    const std::string handler =
        test::shellQuote(test::kTalvenor.native()) + " coredump --minidump 4194303 " +
        std::to_string(::getuid()) + " " + std::to_string(::getgid()) + " 11 " +
        std::to_string(std::time(nullptr)) + " 18446744073709551615 crashing-progr < " +
        test::shellQuote(core->native());
    const test::Outcome handled = test::runProgram({"sh", "-c", handler}, temporary.path());
    EXPECT_EQ(handled.status, 0) << handled.err;
    minidumps.push_back({"coredump", minidumpNamedIn(handled.err)});
  } else {
    ADD_FAILURE() << "no core of the crash: " << why;
  }

  const fs::path symbols = temporary.path() / "symbols";
  ASSERT_EQ(dumpSymbols(program, symbols), "");
  ASSERT_EQ(dumpSymbols(kBuilt / "libcrashing.so", symbols), "");
  std::vector<std::string> first;
  for (const auto& [way, minidump] : minidumps) {
    ASSERT_TRUE(fs::is_regular_file(minidump)) << way << ": no minidump at " << minidump;
    const auto walked =
        test::compiled::run("(" + test::compiled::quote(readerTool("minidump_stackwalk")) + " " +
                            test::compiled::quote(minidump.native()) + " " +
                            test::compiled::quote(symbols.native()) + " 2>/dev/null)");
    std::vector<std::string> frames = crashedFrames(walked.output);
    // The program's own frames, from the fault to the thread's start function.
    const auto start = std::find_if(frames.begin(), frames.end(), [](const std::string& frame) {
      return frame.find("!threadMain") != std::string::npos;
    });
    ASSERT_NE(start, frames.end()) << way << ":\n" << walked.output;
    frames.erase(start + 1, frames.end());
    EXPECT_THAT(frames.front(), ::testing::StartsWith("crashing-program!writeThrough [")) << way;
    if (first.empty()) {
      first = frames;
    } else {
      EXPECT_EQ(frames, first) << way << " differs from " << minidumps.front().first;
    }
  }
}

}  // namespace
}  // namespace talvenor
