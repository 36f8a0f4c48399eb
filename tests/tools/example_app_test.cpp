// The example host application end to end: the library is installed, the example is built
// against the installed CMake package and, in C, through pkg-config, and each variant's crash
// yields a report carrying the breadcrumbs and thread names it set, whole stacks through the C
// library, and the C library's message of a failed assertion: run alone (its own crash
// handler reports it), under `talvenor run` and under `talvenor run --trace`, with the same
// report each way.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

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
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Optional;
using ::testing::UnorderedElementsAre;

using test::kBinaryDir;
using test::kTalvenor;
const fs::path kExample = test::kSourceDir / "examples" / "host-app";

constexpr const char* kReportFolder = "group.org.talvenor.demo/CrashReports";

using test::runProgram;
using test::shellQuote;

bool haveCommand(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

std::vector<fs::path> reportsIn(const fs::path& folder) {
  std::vector<fs::path> files;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    files.push_back(it->path());
  }
  return files;
}

// A failed step's command and what it printed, for the assertion message.
std::string described(const std::vector<std::string>& command, const test::Outcome& outcome) {
  std::string text;
  for (const std::string& argument : command) {
    text += argument + " ";
  }
  return text + "exited " + std::to_string(outcome.status) + "\n" + outcome.out + outcome.err;
}

using test::lineOf;

// Every symbol of every frame, inlined ones included, from the first frame on.
std::vector<TalvenorReport::Symbol> symbolsOf(const TalvenorReport::Thread& thread) {
  std::vector<TalvenorReport::Symbol> symbols;
  for (const TalvenorReport::Frame& frame : thread.frames) {
    symbols.insert(symbols.end(), frame.symbols.begin(), frame.symbols.end());
  }
  return symbols;
}

std::string described(const TalvenorReport::Thread& thread) {
  std::string text;
  for (const TalvenorReport::Symbol& symbol : symbolsOf(thread)) {
    text += symbol.name + (symbol.line ? ":" + std::to_string(*symbol.line) : "") + " | ";
  }
  return text;
}

// The crashed thread went through abort() in the C library, and on to the application's
// own call of it, at its file and line.
void expectAbortCalledFrom(const TalvenorReport::Thread& crashed, const fs::path& source,
                           const std::string& call) {
  const std::vector<TalvenorReport::Symbol> symbols = symbolsOf(crashed);
  const auto abort = std::find_if(symbols.begin(), symbols.end(),
                                  [](const auto& symbol) { return symbol.name == "abort"; });
  ASSERT_NE(abort, symbols.end()) << described(crashed);
  const auto line = lineOf(source, call);
  ASSERT_TRUE(line.has_value()) << call << " is not in " << source;
  const bool called = std::any_of(abort, symbols.end(), [&](const TalvenorReport::Symbol& symbol) {
    return symbol.name.find("crash") != std::string::npos && symbol.file &&
           fs::path(*symbol.file).filename() == source.filename() && symbol.line == line;
  });
  EXPECT_TRUE(called) << "no frame of crash() at " << source.filename() << ":" << *line
                      << " after abort: " << described(crashed);
}

// The tools the tests below build programs against the installed library with; empty when
// all are there, else the first that is missing.
std::string missingBuildTool() {
  for (const char* tool : {"cmake", TALVENOR_C_COMPILER, TALVENOR_CXX_COMPILER, "pkg-config"}) {
    if (!haveCommand(tool)) {
      return tool;
    }
  }
  return "";
}

TEST(ExampleAppTest, InstalledPackageBuildsAppsWhoseCrashesCarryTheirBreadcrumbs) {
  ASSERT_TRUE(fs::exists(kTalvenor)) << kTalvenor << " is missing: build the project first";
  if (const std::string tool = missingBuildTool(); !tool.empty()) {
    GTEST_SKIP() << tool << " is not installed; the example is built against the installed "
                 << "library at test time";
  }
  const test::TemporaryDirectory temporary;
  const fs::path prefix = temporary.path() / "prefix";
  const fs::path build = temporary.path() / "build";
  const fs::path viaPkgConfig = temporary.path() / "host-app-c";
  const fs::path scratch = temporary.path();

  const std::vector<std::vector<std::string>> steps = {
      {"cmake", "--install", kBinaryDir.native(), "--prefix", prefix.native()},
      // The project's own compilers: an instrumented library needs the same runtime.
      {"cmake", "-S", kExample.native(), "-B", build.native(), "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
       "-DCMAKE_PREFIX_PATH=" + prefix.native(),
       std::string("-DCMAKE_C_COMPILER=") + TALVENOR_C_COMPILER,
       std::string("-DCMAKE_CXX_COMPILER=") + TALVENOR_CXX_COMPILER},
      {"cmake", "--build", build.native(), "-j2"},
      // The C variant once more, through pkg-config alone.
      {"sh", "-c",
       shellQuote(TALVENOR_C_COMPILER) + " -g -pthread -o " + shellQuote(viaPkgConfig.native()) +
           " " + shellQuote((kExample / "main.c").native()) +
           " $(PKG_CONFIG_PATH=" + shellQuote((prefix / "lib" / "pkgconfig").native()) +
           " pkg-config --cflags --libs talvenor)"},
  };
  for (const auto& step : steps) {
    const test::Outcome outcome = runProgram(step, scratch);
    ASSERT_EQ(outcome.status, 0) << described(step, outcome);
  }

  const test::ScopedEnvironment containers("TALVENOR_CONTAINERS",
                                           (temporary.path() / "containers").native());
  // In a sanitized build the example carries AddressSanitizer, whose own handlers would
  // catch its crashes before they reach the supervisor.
  const test::ScopedEnvironment sanitizer("ASAN_OPTIONS",
                                          "handle_segv=0:handle_sigbus=0:handle_sigfpe=0");
  // The application's own crash handler finds its handler process and extension where they
  // were installed, not where the build was configured to install them: nothing names them.
  const test::ScopedEnvironment handler("TALVENOR_HANDLER", std::nullopt);
  const test::ScopedEnvironment extension("TALVENOR_EXTENSION", std::nullopt);
  const fs::path reports = temporary.path() / "containers" / kReportFolder;
  // The supervisor's first: the others must report what it reports.
  const struct Way {
    const char* name;
    std::vector<std::string> command;
  } ways[] = {
      {"talvenor run --trace", test::talvenorRun(test::RunMode::kTrace)},
      {"talvenor run", test::talvenorRun(test::RunMode::kCrashHandler)},
      {"alone", {}},
  };
  struct Case {
    fs::path program;
    const char* mode;
    int status;
    const char* executable;
    const char* exceptionName;
    const char* signalName;
    fs::path source;
    // Part of the name of the function each idle worker thread runs.
    const char* workerFunction;
  };
  const fs::path app = build / "host-app";
  const fs::path cpp = kExample / "main.cpp";
  const fs::path cSource = kExample / "main.c";
  const Case cases[] = {
      {app, "segv", 128 + SIGSEGV, "host-app", "EXC_BAD_ACCESS", "SIGSEGV", cpp, "main::"},
      {app, "abort", 128 + SIGABRT, "host-app", "EXC_CRASH", "SIGABRT", cpp, "main::"},
      {app, "assert", 128 + SIGABRT, "host-app", "EXC_CRASH", "SIGABRT", cpp, "main::"},
      {app, "throw", 128 + SIGABRT, "host-app", "EXC_CRASH", "SIGABRT", cpp, "main::"},
      {app, "divide", 128 + SIGFPE, "host-app", "EXC_ARITHMETIC", "SIGFPE", cpp, "main::"},
      {app, "illegal", 128 + SIGILL, "host-app", "EXC_BAD_INSTRUCTION", "SIGILL", cpp, "main::"},
      {viaPkgConfig, "abort", 128 + SIGABRT, "host-app-c", "EXC_CRASH", "SIGABRT", cSource,
       "worker"},
      {viaPkgConfig, "segv", 128 + SIGSEGV, "host-app-c", "EXC_BAD_ACCESS", "SIGSEGV", cSource,
       "worker"},
  };
  for (const Case& c : cases) {
    std::optional<std::vector<std::string>> traced;  // the crashed thread's functions
    for (const Way& way : ways) {
      SCOPED_TRACE(c.program.native() + " " + c.mode + ", " + way.name);
      fs::remove_all(reports);
      std::vector<std::string> command = way.command;
      command.push_back(c.program.native());
      command.push_back(c.mode);
      const test::Outcome outcome = runProgram(command, scratch);
      EXPECT_EQ(outcome.status, c.status) << described(command, outcome);
      const std::vector<fs::path> files = reportsIn(reports);
      ASSERT_EQ(files.size(), 1u) << outcome.err;
      EXPECT_THAT(outcome.err, HasSubstr("talvenor: crash report " + files[0].native() + "\n"));
      const std::string document = test::readText(files[0]);
      const auto report = decodeReport(document);
      ASSERT_TRUE(report.has_value()) << document;

      EXPECT_THAT(report->app.executable, Optional(std::string(c.executable)));
      EXPECT_EQ(report->reason.exceptionName, c.exceptionName);
      EXPECT_THAT(report->reason.signalName, Optional(std::string(c.signalName)));
      EXPECT_EQ(
          std::count_if(report->threads.begin(), report->threads.end(),
                        [](const TalvenorReport::Thread& thread) { return thread.isCrashed; }),
          1);
      ASSERT_TRUE(report->crumbs.has_value()) << document;
      EXPECT_THAT(report->crumbs->runID, Optional(std::string("host-app-run-0001")));
      EXPECT_THAT(report->crumbs->screen, Optional(std::string("Checkout")));
      EXPECT_THAT(report->crumbs->lines,
                  ElementsAre("launched", "workers started", std::string("crashing: ") + c.mode));
      std::vector<std::string> names;
      for (const TalvenorReport::Thread& thread : report->threads) {
        names.push_back(thread.name.value_or(""));
      }
      EXPECT_THAT(names, UnorderedElementsAre(c.executable, "loader", "network", "renderer"));

      // Whole stacks, though the C library keeps no frame pointers: an idle worker, waiting
      // in it, reaches its own function, and an abort shows the call that made it.
      for (const TalvenorReport::Thread& thread : report->threads) {
        if (thread.name == c.executable) {
          continue;
        }
        const auto symbols = symbolsOf(thread);
        EXPECT_TRUE(std::any_of(symbols.begin(), symbols.end(),
                                [&](const TalvenorReport::Symbol& symbol) {
                                  return symbol.name.find(c.workerFunction) != std::string::npos;
                                }))
            << thread.name.value_or("") << ": " << described(thread);
      }
      const auto crashed = report->crashedThread();
      ASSERT_TRUE(crashed.has_value());
      const std::string mode = c.mode;
      if (mode == "abort") {
        expectAbortCalledFrom(*crashed, c.source, "abort();");
      }
      // The C library's own words for a failed assertion are the report's headline.
      if (mode == "assert") {
        EXPECT_THAT(report->headline(), Optional(HasSubstr("Assertion `")));
        EXPECT_THAT(report->headline(), Optional(HasSubstr("' failed.")));
      }
      EXPECT_EQ(crashed->name, c.executable);
      std::vector<std::string> functions;
      for (const TalvenorReport::Symbol& symbol : symbolsOf(*crashed)) {
        functions.push_back(symbol.name);
      }
      if (traced) {
        EXPECT_EQ(functions, *traced) << described(*crashed);
      } else {
        traced = functions;
      }
    }
  }
}

// The breadcrumbs buffer is in every program that links the library, through CMake or
// pkg-config, even one that never records a breadcrumb (nothing refers to the buffer then).
TEST(ExampleAppTest, ProgramsThatNeverRecordStillCarryAnEmptyBreadcrumbsBuffer) {
  ASSERT_TRUE(fs::exists(kTalvenor)) << kTalvenor << " is missing: build the project first";
  if (const std::string tool = missingBuildTool(); !tool.empty()) {
    GTEST_SKIP() << tool << " is not installed; programs are built against the installed "
                 << "library at test time";
  }
  const test::TemporaryDirectory temporary;
  const fs::path scratch = temporary.path();
  const fs::path prefix = scratch / "prefix";
  const fs::path project = scratch / "project";
  const fs::path build = scratch / "build";
  const fs::path viaPkgConfig = scratch / "crash-pkg-config";
  fs::create_directories(project);
  test::writeText(project / "crash.c",
                  "int main(void) { volatile int* volatile p = 0; *p = 1; return 0; }\n");
  test::writeText(project / "CMakeLists.txt",
                  "cmake_minimum_required(VERSION 3.25)\n"
                  "project(NeverRecords LANGUAGES C)\n"
                  "find_package(Talvenor REQUIRED)\n"
                  "add_executable(crash-cmake crash.c)\n"
                  "target_link_libraries(crash-cmake PRIVATE Talvenor::Talvenor)\n");
  const std::vector<std::vector<std::string>> steps = {
      {"cmake", "--install", kBinaryDir.native(), "--prefix", prefix.native()},
      {"cmake", "-S", project.native(), "-B", build.native(),
       "-DCMAKE_PREFIX_PATH=" + prefix.native(),
       std::string("-DCMAKE_C_COMPILER=") + TALVENOR_C_COMPILER,
       std::string("-DCMAKE_CXX_COMPILER=") + TALVENOR_CXX_COMPILER},
      {"cmake", "--build", build.native()},
      {"sh", "-c",
       shellQuote(TALVENOR_C_COMPILER) + " -o " + shellQuote(viaPkgConfig.native()) + " " +
           shellQuote((project / "crash.c").native()) +
           " $(PKG_CONFIG_PATH=" + shellQuote((prefix / "lib" / "pkgconfig").native()) +
           " pkg-config --cflags --libs talvenor)"},
  };
  for (const auto& step : steps) {
    const test::Outcome outcome = runProgram(step, scratch);
    ASSERT_EQ(outcome.status, 0) << described(step, outcome);
  }

  const test::ScopedEnvironment containers("TALVENOR_CONTAINERS",
                                           (scratch / "containers").native());
  const test::ScopedEnvironment sanitizer("ASAN_OPTIONS", "handle_segv=0");
  const fs::path reports = scratch / "containers" / kReportFolder;
  for (const fs::path& program : {build / "crash-cmake", viaPkgConfig}) {
    SCOPED_TRACE(program.native());
    fs::remove_all(reports);
    const std::vector<std::string> command = {kTalvenor.native(), "run", "--", program.native()};
    const test::Outcome outcome = runProgram(command, scratch);
    EXPECT_EQ(outcome.status, 128 + SIGSEGV) << described(command, outcome);
    const std::vector<fs::path> files = reportsIn(reports);
    ASSERT_EQ(files.size(), 1u) << outcome.err;
    const auto report = decodeReport(test::readText(files[0]));
    ASSERT_TRUE(report.has_value());
    ASSERT_TRUE(report->crumbs.has_value());
    EXPECT_EQ(report->crumbs->runID, std::nullopt);
    EXPECT_EQ(report->crumbs->screen, std::nullopt);
    EXPECT_THAT(report->crumbs->lines, ::testing::IsEmpty());
  }
}

}  // namespace
}  // namespace talvenor
