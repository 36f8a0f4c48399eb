// The installed `talvenor`: `cmake --install` into a prefix other than the one the build was
// configured with, then the installed tool captures a corpse and lists it with nothing but
// TALVENOR_CONTAINERS to go by, through the extension bundle installed beside it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "program_runner.h"
#include "project_paths.h"
#include "run_reports.h"
#include "scoped_environment.h"
#include "temp_directory.h"

namespace talvenor {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

using test::kBinaryDir;
using test::Outcome;
using test::runProgram;

constexpr const char* kReportFolder = "group.org.talvenor.demo/CrashReports";
const fs::path kDemoApp = kBinaryDir / "demo" / "Demo.app";

// Used when the demo application could not be built (it needs clang and ld64.lld).
const std::string kSmallCorpse =
    R"({"corpseVersion":1,"reason":{"exception":1,"codes":[1,24]},"images":[],)"
    R"("memory":[{"address":65536,"base64":"AAAAAAAAAAA="}],)"
    R"("threads":[{"id":7,"name":"main","state":{"pc":4096,"lr":0,"fp":0,"sp":65536},)"
    R"("exceptionState":{"far":24,"esr":0,"exception":1}}]})";

TEST(TalvenorInstallTest, InstalledToolFindsItsExtensionWithoutBeingTold) {
  if (std::system("command -v cmake >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "cmake is not installed";
  }
  test::TemporaryDirectory temporary;
  const fs::path prefix = temporary.path() / "prefix";
  const fs::path containers = temporary.path() / "containers";
  const test::ScopedEnvironment environment("TALVENOR_CONTAINERS", containers.native());
  const test::ScopedEnvironment logLevel("TALVENOR_LOG_LEVEL", std::nullopt);
  const Outcome installed = runProgram(
      {"cmake", "--install", kBinaryDir.native(), "--prefix", prefix.native()}, temporary.path());
  ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
  const fs::path tool = prefix / "bin" / "talvenor";
  ASSERT_TRUE(fs::exists(tool)) << installed.out;
  const auto talvenor = [&](std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), tool.native());
    return runProgram(arguments, temporary.path());
  };

  // The bundle the installed tool takes is the installed one, not the build tree's.
  const Outcome help = talvenor({"list", "--help"});
  EXPECT_EQ(help.status, 0) << help.err;
  EXPECT_THAT(help.out, HasSubstr("\nDefault extension bundle: " + prefix.native() + "/"));
  EXPECT_THAT(help.out, HasSubstr("/talvenor/OrvelleCrashReporter.appex\n"
                                  "Its reports go to:        " +
                                  (containers / kReportFolder).native() + "\n"));
  EXPECT_EQ(talvenor({"--version"}).out,
            runProgram({test::kTalvenor.native(), "--version"}, temporary.path()).out);

  fs::path corpse = temporary.path() / "corpse.json";
  std::string expectedLine = "-  SIGSEGV  at 0x1000";
  if (fs::exists(kDemoApp / "Contents" / "MacOS" / "Demo")) {
    const Outcome made =
        runProgram({(kBinaryDir / "tools" / "talvenor-make-demo-corpse").native(),
                    kDemoApp.native(), (kBinaryDir / "demo" / "libsystem_kernel.dylib").native(),
                    (temporary.path() / "corpse").native()},
                   temporary.path());
    ASSERT_EQ(made.status, 0) << made.err;
    corpse = temporary.path() / "corpse" / "corpse.json";
    expectedLine = "org.talvenor.Demo  SIGSEGV  Could not save";
  } else {
    test::writeText(corpse, kSmallCorpse);
  }
  const Outcome captured = talvenor({"capture", corpse.native()});
  ASSERT_EQ(captured.status, 0) << captured.err;
  const fs::path report = captured.out.substr(0, captured.out.find('\n'));
  EXPECT_EQ(report.parent_path(), containers / kReportFolder);
  EXPECT_TRUE(fs::exists(report));

  const Outcome listed = talvenor({"list"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_THAT(listed.out, HasSubstr("  " + report.stem().native().substr(0, 8) + "  "));
  EXPECT_THAT(listed.out, HasSubstr(expectedLine));
  EXPECT_THAT(talvenor({"show", report.native()}).out,
              StartsWith("Report " + report.stem().native() + ","));

  // Installed under another prefix than the build's, the tool, its handler and its
  // extension still find the installed symbolizer server: the crash's frames are named.
  const fs::path source = temporary.path() / "crash.c";
  test::writeText(source, "int main(void) { return *(volatile int *)0; }\n");
  const fs::path program = temporary.path() / "crash";
  const Outcome compiled = runProgram(
      {TALVENOR_C_COMPILER, "-g", "-o", program.native(), source.native()}, temporary.path());
  ASSERT_EQ(compiled.status, 0) << compiled.err;
  for (const char* mode : {"", "--trace"}) {
    SCOPED_TRACE(mode);
    std::vector<std::string> arguments = {"run"};
    if (*mode != '\0') {
      arguments.emplace_back(mode);
    }
    arguments.insert(arguments.end(), {"--", program.native()});
    const Outcome crashed = talvenor(arguments);
    EXPECT_EQ(crashed.status, 128 + SIGSEGV) << crashed.err;
    EXPECT_THAT(crashed.err, HasSubstr(" in main (crash.c:1)"));
  }

  // The installed preload library, alone: it finds the handler process installed beside it,
  // not the one the build was configured to install.
  const test::ScopedEnvironment noHandler("TALVENOR_HANDLER", std::nullopt);
  const test::ScopedEnvironment noExtension("TALVENOR_EXTENSION", std::nullopt);
  const std::set<fs::path> before = test::entriesOf(containers / kReportFolder);
  const Outcome preloaded =
      runProgram({"env", "LD_PRELOAD=" + (prefix / "lib" / "libtalvenor_preload.so").native(),
                  program.native()},
                 temporary.path());
  EXPECT_EQ(preloaded.status, 128 + SIGSEGV) << preloaded.err;
  EXPECT_THAT(preloaded.err, Not(HasSubstr("cannot start")));
  EXPECT_EQ(test::entriesOf(containers / kReportFolder).size(), before.size() + 1) << preloaded.err;
}

}  // namespace
}  // namespace talvenor
