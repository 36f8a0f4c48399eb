// `talvenor capture --core --minidump` and `coredump --minidump`: the crash's minidump beside
// its report, named by `show` and removed with it by `rm`; a saved-process capture keeps its
// document alone.
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "core_files.h"
#include "program_runner.h"
#include "project_paths.h"
#include "scoped_environment.h"
#include "temp_directory.h"

namespace talvenor {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr const char* kCrasher = "int main(void) { return *(volatile int *)0; }\n";

TEST(MinidumpCaptureTest, ACoresMinidumpLiesBesideItsReportAndGoesWithIt) {
  const test::TemporaryDirectory temporary;
  const fs::path source = temporary.path() / "crasher.c";
  test::writeText(source, kCrasher);
  const fs::path program = temporary.path() / "crasher";
  const test::Outcome built =
      test::runProgram({"cc", "-g", "-o", program.native(), source.native()}, temporary.path());
  if (built.status != 0) {
    GTEST_SKIP() << "cc cannot build the crashing program: " << built.err;
  }
  std::string why;
  const auto core = test::runForCore(test::shellQuote(program.native()), temporary.path(), why);
  if (!core) {
    GTEST_SKIP() << why;
  }
  const fs::path store = temporary.path() / "containers";
  const test::ScopedEnvironment containers("TALVENOR_CONTAINERS", store.native());
  // No configuration file of the machine's or the user's may change what is asked here.
  const test::ScopedEnvironment config("TALVENOR_CONFIG", (temporary.path() / "none").native());

  const test::Outcome captured = test::runProgram(
      {test::kTalvenor.native(), "capture", "--core", core->native(), "--minidump"},
      temporary.path());
  ASSERT_EQ(captured.status, 0) << captured.err;
  const fs::path report = captured.out.substr(0, captured.out.size() - 1);
  fs::path minidump = report;
  minidump.replace_extension(".dmp");
  ASSERT_TRUE(fs::is_regular_file(minidump)) << captured.err;
  EXPECT_EQ(test::readText(minidump).substr(0, 4), "MDMP");
  struct stat status {};
  ASSERT_EQ(::stat(minidump.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);

  const test::Outcome shown =
      test::runProgram({test::kTalvenor.native(), "show", "last"}, temporary.path());
  EXPECT_THAT(shown.out, HasSubstr("\nMinidump: " + minidump.native() + "\n"));
  // The store lists reports only.
  const test::Outcome listed =
      test::runProgram({test::kTalvenor.native(), "list", "--json"}, temporary.path());
  EXPECT_EQ(listed.status, 0) << listed.err;

  const test::Outcome removed =
      test::runProgram({test::kTalvenor.native(), "rm", "--all"}, temporary.path());
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_FALSE(fs::exists(report));
  EXPECT_FALSE(fs::exists(minidump));

  // coredump, fed the same core as the kernel would feed it once the process is gone.
  const std::string now = std::to_string(std::time(nullptr));
  const std::string handler = test::shellQuote(test::kTalvenor.native()) +
                              " coredump --minidump 4194303 " + std::to_string(::getuid()) + " " +
                              std::to_string(::getgid()) + " 11 " + now +
                              " 18446744073709551615 crasher < " + test::shellQuote(core->native());
  const test::Outcome handled = test::runProgram({"sh", "-c", handler}, temporary.path());
  ASSERT_EQ(handled.status, 0) << handled.err;
  const std::string lead = "talvenor: crash report ";
  const std::size_t at = handled.err.find(lead);
  ASSERT_NE(at, std::string::npos) << handled.err;
  const std::size_t end = handled.err.find('\n', at);
  fs::path handledMinidump = handled.err.substr(at + lead.size(), end - at - lead.size());
  handledMinidump.replace_extension(".dmp");
  ASSERT_TRUE(fs::is_regular_file(handledMinidump)) << handled.err;
  EXPECT_EQ(test::readText(handledMinidump).substr(0, 4), "MDMP");

  // A saved-process capture keeps its document exactly: no minidump for it.
  const test::Outcome corpse = test::runProgram(
      {test::kTalvenor.native(), "capture", source.native(), "--minidump"}, temporary.path());
  EXPECT_EQ(corpse.status, 2) << corpse.err;
  EXPECT_THAT(corpse.err, HasSubstr("--minidump goes with --core"));
}

}  // namespace
}  // namespace talvenor
