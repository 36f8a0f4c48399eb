// Programs that a sanitizer runtime ends, end to end: built at test time with Debian's clang
// and gcc, linked with the crash handler or under `talvenor run`. Each is reported once, with
// the sanitizer's own text as the headline and details, and ends, its report on standard
// error included, as it does unprotected.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "program_runner.h"
#include "project_paths.h"
#include "run_reports.h"
#include "scoped_environment.h"
#include "talvenor/report.h"
#include "temp_directory.h"

namespace talvenor {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;

const fs::path kProgramSource = test::kSourceDir / "tests" / "tools" / "sanitizer_program.c";
const fs::path kHandler = test::kBinaryDir / "tools" / "talvenor-handler";
constexpr const char* kReportFolder = "group.org.talvenor.demo/CrashReports";

// The options of the programs' runtimes, whatever the tests inherited: no leak check (a
// program the runtime ends is no leak), no stack trace of UndefinedBehaviorSanitizer's (its
// symbolizer's output is not the point), each report's summary line.
constexpr const char* kAddressOptions = "detect_leaks=0:handle_segv=1:print_summary=1";
constexpr const char* kUndefinedOptions = "print_stacktrace=0:print_summary=1:halt_on_error=0";

enum class Way { kLinked, kRun };

struct Build {
  const char* compiler;
  const char* flags;
  Way way;
  std::string name() const {
    std::string text = std::string(compiler) + "-" + flags + (way == Way::kLinked ? "-linked" : "");
    for (char& c : text) {
      c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    }
    return text;
  }
};

// The compiler's runtime library for `flags`, or empty when it has none here.
std::string runtimeMissing(const Build& build) {
  if (std::system(("command -v " + std::string(build.compiler) + " >/dev/null 2>&1").c_str()) !=
      0) {
    return std::string(build.compiler) + " is not installed";
  }
  const bool address = std::string(build.flags).find("address") != std::string::npos;
  const std::string library =
      std::string(build.compiler) == "gcc"
          ? (address ? "libasan.so" : "libubsan.so")
          : (address ? "libclang_rt.asan-x86_64.a" : "libclang_rt.ubsan_standalone-x86_64.a");
  const fs::path scratch = fs::temp_directory_path() / ("talvenor-runtime-" + build.name());
  const std::string asked = std::string(build.compiler) + " -print-file-name=" + library + " >" +
                            test::shellQuote(scratch.native());
  const bool found = std::system(asked.c_str()) == 0 &&
                     fs::exists(test::readText(scratch).substr(
                         0, test::readText(scratch).find_last_not_of('\n') + 1));
  std::error_code ignored;
  fs::remove(scratch, ignored);
  return found ? "" : std::string(build.compiler) + " has no " + library + " here";
}

// Builds the program once per test run; an error text, empty on success.
std::string buildProgram(const Build& build, const fs::path& program) {
  std::vector<fs::path> sources = {kProgramSource};
  if (build.way == Way::kLinked) {
    sources.insert(sources.end(), test::kCrashHandlerSources.begin(),
                   test::kCrashHandlerSources.end());
  }
  return test::buildProgramOnce(program, sources, [&](const std::string& output) {
    const fs::path library = test::kSourceDir / "library";
    std::string command = std::string(build.compiler) +
                          " -g -O0 -fno-omit-frame-pointer -pthread " + build.flags + " -o " +
                          test::shellQuote(output);
    if (build.way == Way::kLinked) {
      command +=
          " -DTALVENOR_LINKED -DTALVENOR_DEFAULT_LIBEXEC='\"/nonexistent\"' -I" +
          test::shellQuote((library / "include").native()) + " -I" +
          test::shellQuote((library / "src").native()) + " -I" +
          test::shellQuote((test::kSourceDir / "platform" / "crashhandler" / "include").native());
    }
    return command + test::shellQuoted(sources) + " >/dev/null 2>&1";
  });
}

// The text with what differs from run to run made alike: pids, addresses, build ids, and
// the shadow bytes of the heap around a block (the crash handler's start allocates too).
std::string normalised(const std::string& text) {
  static const std::regex pid("==[0-9]+==");
  static const std::regex address("0x[0-9a-f]+");
  static const std::regex buildId("BuildId: [0-9a-f]+");
  static const std::regex shadow("\n(=>|  )0xADDRESS:[ 0-9a-f\\[\\]]+");
  std::string alike = std::regex_replace(text, pid, "==PID==");
  alike = std::regex_replace(alike, address, "0xADDRESS");
  alike = std::regex_replace(alike, buildId, "BuildId: ID");
  return std::regex_replace(alike, shadow, "\n$10xADDRESS: SHADOW");
}

// Standard error without the line a shell adds for a program that died of SIGABRT.
std::string withoutShellNotice(const std::string& err) {
  const std::string notice = "Aborted\n";
  return err.ends_with("\n" + notice) ? err.substr(0, err.size() - notice.size()) : err;
}

// Standard error without the lines the crash handler and the run add at its end.
std::string withoutTalvenorLines(const std::string& err) {
  std::vector<std::string> lines;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  while (!lines.empty() && lines.back().starts_with("talvenor: ")) {
    lines.pop_back();
  }
  std::string kept;
  for (const std::string& line : lines) {
    kept += line + "\n";
  }
  return kept;
}

// The line of `text` that starts with `lead`, without its line feed; empty for none.
std::string lineStartingWith(const std::string& text, const std::string& lead) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(lead)) {
      return line;
    }
  }
  return "";
}

// What the report is headed with, and what it keeps beside the headline.
enum class Headline {
  kSummary,      // the sanitizer's "SUMMARY: " line; the details its whole report
  kErrorLine,    // its first line, UndefinedBehaviorSanitizer's error; the details the same
  kRuntimeName,  // the runtime's name alone: no text could be had; no details
  kNone,         // no report: the program goes on after a recoverable one
};

struct Case {
  const char* name;
  Build build;
  const char* mode;
  const char* extraOptions;  // appended to the runtime's options
  Headline headline;
};

class SanitizerReportsTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kHandler)) << kHandler << " is missing: build the project first";
    const Build& build = GetParam().build;
    if (const std::string missing = runtimeMissing(build); !missing.empty()) {
      GTEST_SKIP() << missing << "; the test program is built at test time";
    }
    program_ = test::kBinaryDir / "tests" / ("sanitizer_program_" + build.name());
    ASSERT_EQ(buildProgram(build, program_), "");
  }

  fs::path reportFolder() const { return temporary_.path() / "containers" / kReportFolder; }

  test::Outcome run(const std::vector<std::string>& command) const {
    return test::runProgram(command, temporary_.path());
  }

  fs::path program_;
  test::TemporaryDirectory temporary_;
  test::ScopedEnvironment containers_{"TALVENOR_CONTAINERS",
                                      (temporary_.path() / "containers").native()};
  test::ScopedEnvironment extension_{"TALVENOR_EXTENSION",
                                     (test::kBinaryDir / "OrvelleCrashReporter.appex").native()};
};

TEST_P(SanitizerReportsTest, ReportsOnceWithTheSanitizersTextAndEndsAsUnprotected) {
  const Case& c = GetParam();
  const test::ScopedEnvironment address("ASAN_OPTIONS",
                                        std::string(kAddressOptions) + ":" + c.extraOptions);
  const test::ScopedEnvironment undefined("UBSAN_OPTIONS", kUndefinedOptions);

  // Unprotected: the same program, alone, or with a crash handler that cannot start.
  test::Outcome alone;
  {
    const test::ScopedEnvironment noHandler("TALVENOR_HANDLER", "/nonexistent/talvenor-handler");
    alone = run({program_.native(), c.mode});
  }
  ASSERT_EQ(fs::exists(reportFolder()), false) << alone.err;

  const test::ScopedEnvironment handler("TALVENOR_HANDLER", kHandler.native());
  std::vector<std::string> command = {program_.native(), c.mode};
  if (c.build.way == Way::kRun) {
    command.insert(command.begin(), {test::kTalvenor.native(), "run", "--"});
  }
  const std::set<fs::path> before = test::entriesOf(reportFolder());
  const test::Outcome outcome = run(command);

  EXPECT_EQ(outcome.status, alone.status) << outcome.err;
  // Nothing added to the sanitizer's report, nothing lost: the crash handler's lines come
  // after it.
  EXPECT_EQ(normalised(withoutTalvenorLines(outcome.err)),
            normalised(withoutShellNotice(alone.err)));

  if (c.headline == Headline::kNone) {
    EXPECT_EQ(test::entriesOf(reportFolder()), before) << outcome.err;
    return;
  }
  const auto report = test::newReport(reportFolder(), before, outcome.err);
  ASSERT_TRUE(report.has_value());
  ASSERT_FALSE(report->annotations.empty());
  const TalvenorReport::Annotation& annotation = report->annotations.front();
  switch (c.headline) {
    case Headline::kSummary: {
      EXPECT_EQ(annotation.message, lineStartingWith(outcome.err, "SUMMARY: "));
      // The runtime's report as it printed it, from its first rule to the line it ends with.
      ASSERT_TRUE(annotation.message2.has_value());
      ASSERT_TRUE(report->process.has_value());
      EXPECT_TRUE(annotation.message2->starts_with("=================")) << *annotation.message2;
      EXPECT_THAT(outcome.err, HasSubstr(*annotation.message2 + "==" +
                                         std::to_string(report->process->pid) + "==ABORTING\n"));
      break;
    }
    case Headline::kErrorLine:
      EXPECT_EQ(annotation.message, outcome.err.substr(0, outcome.err.find('\n')));
      EXPECT_THAT(annotation.message.value_or(""), HasSubstr(": runtime error: "));
      EXPECT_EQ(annotation.message2, annotation.message);
      break;
    case Headline::kRuntimeName:
      EXPECT_EQ(annotation.message, "UndefinedBehaviorSanitizer ended the process");
      EXPECT_EQ(annotation.message2, std::nullopt);
      break;
    case Headline::kNone:
      break;
  }
  // The stack as the runtime left it, down to the check that failed.
  const auto crashed = report->crashedThread();
  ASSERT_TRUE(crashed.has_value());
  EXPECT_THAT(test::frameNames(*crashed), Contains("main"));
}

constexpr Build kClangAddress{"clang", "-fsanitize=address", Way::kRun};
constexpr Build kClangAddressLinked{"clang", "-fsanitize=address", Way::kLinked};
constexpr Build kClangUndefined{"clang",
                                "-fsanitize=undefined -fno-sanitize-recover=all "
                                "-fsanitize-recover=shift",
                                Way::kRun};
constexpr Build kClangUndefinedLinked{kClangUndefined.compiler, kClangUndefined.flags,
                                      Way::kLinked};
constexpr Build kGccAddress{"gcc", "-fsanitize=address", Way::kRun};
constexpr Build kGccUndefined{"gcc", kClangUndefined.flags, Way::kRun};
constexpr Build kGccBoth{"gcc",
                         "-fsanitize=address,undefined -fno-sanitize-recover=all "
                         "-fsanitize-recover=shift",
                         Way::kRun};

INSTANTIATE_TEST_SUITE_P(
    Programs, SanitizerReportsTest,
    ::testing::Values(
        Case{"ClangAddressLinked", kClangAddressLinked, "heap", "", Headline::kSummary},
        Case{"ClangAddressRun", kClangAddress, "heap", "", Headline::kSummary},
        // The runtime's own report of a fault, from its signal handler, which the crash
        // handler calls first; and the abort after the report that abort_on_error asks for.
        Case{"ClangAddressFault", kClangAddress, "segv", "", Headline::kSummary},
        Case{"ClangAddressAbort", kClangAddress, "heap", "abort_on_error=1", Headline::kSummary},
        Case{"ClangAddressFaultAbort", kClangAddress, "segv", "abort_on_error=1",
             Headline::kSummary},
        Case{"ClangUndefinedLinked", kClangUndefinedLinked, "overflow", "", Headline::kErrorLine},
        // Clang's runtime, linked into the program, calls its own report hook, which no
        // preloaded library replaces.
        Case{"ClangUndefinedRun", kClangUndefined, "overflow", "", Headline::kRuntimeName},
        Case{"ClangUndefinedGoesOn", kClangUndefinedLinked, "go-on", "", Headline::kNone},
        // GCC's shared runtimes: its AddressSanitizer starts only where it comes first, or
        // is told not to mind.
        Case{"GccAddressRun", kGccAddress, "heap", "", Headline::kSummary},
        Case{"GccUndefinedRun", kGccUndefined, "overflow", "", Headline::kErrorLine},
        // Two runtimes, each with a death callback of its own.
        Case{"GccBothUndefinedRun", kGccBoth, "overflow", "", Headline::kErrorLine},
        Case{"GccBothAddressRun", kGccBoth, "heap", "", Headline::kSummary}),
    [](const ::testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace talvenor
