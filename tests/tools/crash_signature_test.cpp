// Crash signatures end to end: one program with a crash of each kind the signatures tell
// apart, run several times with address-space randomisation on, under the crash handler of
// `talvenor run`, the ptrace supervisor, the crash handler linked into the program, and as
// the kernel's core read by `capture --core`. Each kind has one signature whichever way its
// report came, no two kinds share one, and the signature stays through a rebuild with
// unrelated code added; a stripped build's is the same module+0xOFFSET on every run.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core_files.h"
#include "program_runner.h"
#include "project_paths.h"
#include "run_modes.h"
#include "run_reports.h"
#include "scoped_environment.h"
#include "talvenor/crash_signature.h"
#include "talvenor/report.h"
#include "talvenor/report_json.h"
#include "temp_directory.h"

namespace talvenor {
namespace {

namespace fs = std::filesystem;
using test::shellQuote;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const fs::path kSources = test::kSourceDir / "tests" / "tools";
const fs::path kProgramSource = kSources / "signature_program.cpp";
const fs::path kLibrarySource = kSources / "signature_library.c";
const fs::path kBuilt = test::kBinaryDir / "tests";
const fs::path kLibrary = kBuilt / "libsignature_library.so";
const fs::path kPlain = kBuilt / "signature_program";
const fs::path kUnrelated = kBuilt / "signature_program_unrelated";
const fs::path kLinked = kBuilt / "signature_program_linked";
const fs::path kStripped = kBuilt / "signature_program_stripped";
const fs::path kHandler = test::kBinaryDir / "tools" / "talvenor-handler";
constexpr const char* kReportFolder = "group.org.talvenor.demo/CrashReports";

// One kind of crash: the program's mode, how the program ends, how its signature starts,
// and the frame it names as where the crash happened.
struct Path {
  const char* mode;
  int signal;
  const char* start;
  const char* firstKept;
};

const Path kPaths[] = {
    {"null-write", SIGSEGV, "signature_store | (anonymous namespace)::store_through_library | main",
     "signature_store"},
    {"abort", SIGABRT, "(anonymous namespace)::give_up | main", "(anonymous namespace)::give_up"},
    {"assert", SIGABRT,
     "assert: answer == 42 && \"the answer\" | (anonymous namespace)::check_answer | main",
     "(anonymous namespace)::check_answer"},
    {"raise", SIGSEGV, "(anonymous namespace)::raise_fault | main",
     "(anonymous namespace)::raise_fault"},
    {"runtime-error", SIGABRT,
     "uncaught std::runtime_error | (anonymous namespace)::load_config | main",
     "(anonymous namespace)::load_config"},
    {"int", SIGABRT, "uncaught int | (anonymous namespace)::parse_number | main",
     "(anonymous namespace)::parse_number"},
    {"stack-overflow", SIGSEGV,
     "stack overflow | (anonymous namespace)::recurse | (anonymous namespace)::recurse",
     "(anonymous namespace)::recurse"},
    {"double-free", SIGABRT, "abort: free(): double free detected in tcache N | ",
     "(anonymous namespace)::release_twice"},
    {"memcpy", SIGSEGV, "memcpy | (anonymous namespace)::copy_record | main",
     "(anonymous namespace)::copy_record"},
};

// The program linked with its shared library, with these definitions and, for the
// crash handler, these C sources (compiled beside the program, then linked into it).
std::string buildProgram(const fs::path& program, const std::string& definitions,
                         const std::vector<fs::path>& cSources = {}) {
  std::vector<fs::path> sources = {kProgramSource, kLibrary};
  sources.insert(sources.end(), cSources.begin(), cSources.end());
  return test::buildProgramOnce(program, sources, [&](const std::string& output) {
    std::string command;
    std::string objects;
    const fs::path library = test::kSourceDir / "library";
    for (std::size_t i = 0; i < cSources.size(); ++i) {
      const std::string object = output + "." + std::to_string(i) + ".o";
      command += std::string(TALVENOR_C_COMPILER) + " -g -O1 -pthread -I" +
                 shellQuote((library / "include").native()) + " -I" +
                 shellQuote((library / "src").native()) + " -I" +
                 shellQuote((test::kSourceDir / "platform" / "crashhandler" / "include").native()) +
                 " -DTALVENOR_DEFAULT_LIBEXEC='\"/nonexistent\"' -c -o " + shellQuote(object) +
                 " " + shellQuote(cSources[i].native()) + " && ";
      objects += " " + shellQuote(object);
    }
    command += std::string(TALVENOR_CXX_COMPILER) + " -g -O1 -pthread -Wno-infinite-recursion -I" +
               shellQuote((library / "include").native()) + " " + definitions + " -o " +
               shellQuote(output) + " " + shellQuote(kProgramSource.native()) + objects + " -L" +
               shellQuote(kBuilt.native()) + " -lsignature_library " +
               shellQuote("-Wl,-rpath,$ORIGIN");
    if (!objects.empty()) {
      command += " && rm -f" + objects;
    }
    return command;
  });
}

std::string buildAll() {
  std::string failure =
      test::buildProgramOnce(kLibrary, {kLibrarySource}, [](const std::string& output) {
        return std::string(TALVENOR_C_COMPILER) + " -g -O1 -fPIC -shared -o " + shellQuote(output) +
               " " + shellQuote(kLibrarySource.native());
      });
  for (const auto& [program, definitions] : std::vector<std::pair<fs::path, std::string>>{
           {kPlain, ""}, {kUnrelated, "-DSIGNATURE_UNRELATED"}}) {
    if (failure.empty()) {
      failure = buildProgram(program, definitions);
    }
  }
  if (failure.empty()) {
    failure = buildProgram(kLinked, "-DSIGNATURE_LINKED", test::kCrashHandlerSources);
  }
  if (failure.empty()) {
    failure = test::buildProgramOnce(kStripped, {kPlain}, [](const std::string& output) {
      return "strip -o " + shellQuote(output) + " " + shellQuote(kPlain.native());
    });
  }
  return failure;
}

class CrashSignatureEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(test::kTalvenor))
        << test::kTalvenor << " is missing: build the project first";
    ASSERT_EQ(buildAll(), "");
  }

  fs::path reports() const { return temporary_.path() / "containers" / kReportFolder; }

  // The signature of the report one run of the command wrote, checked against the one
  // the rules make of it now; empty, with a failure, when there is no such report.
  std::string signatureOf(const std::vector<std::string>& command, int signal) {
    const auto before = test::entriesOf(reports());
    const test::Outcome outcome = test::runProgram(command, temporary_.path());
    EXPECT_EQ(outcome.status, 128 + signal) << outcome.err;
    const auto report = test::newReport(reports(), before, outcome.err);
    return report ? checked(*report) : "";
  }

  // The same for the core the kernel writes of the program's crash in `mode`, read by
  // `capture --core`.
  std::string coreSignatureOf(const fs::path& program, const Path& path, std::string& why) {
    const fs::path folder = temporary_.path() / (std::string("core-") + path.mode);
    fs::create_directories(folder);
    const auto core =
        test::runForCore("exec " + shellQuote(program.native()) + " " + path.mode, folder, why);
    if (!core) {
      return "";
    }
    const auto before = test::entriesOf(reports());
    const test::Outcome captured = test::runProgram(
        {test::kTalvenor.native(), "capture", "--core", core->native()}, temporary_.path());
    EXPECT_EQ(captured.status, 0) << captured.err;
    fs::remove(*core);
    std::vector<fs::path> added;
    for (const fs::path& entry : test::entriesOf(reports())) {
      if (!before.contains(entry)) {
        added.push_back(entry);
      }
    }
    if (added.size() != 1) {
      ADD_FAILURE() << added.size() << " reports from the core; " << captured.err;
      return "";
    }
    const auto report = decodeReport(test::readText(added.front()));
    return report ? checked(*report) : "";
  }

  static std::string checked(const TalvenorReport& report) {
    const CrashSignature now = crashSignature(report, SignatureRules::installed());
    EXPECT_EQ(report.signature, now.text);
    return report.signature.value_or("");
  }

  static std::vector<std::string> run(test::RunMode mode, const fs::path& program,
                                      const Path& path) {
    std::vector<std::string> command = test::talvenorRun(mode);
    command.push_back(program.native());
    command.push_back(path.mode);
    return command;
  }

  test::TemporaryDirectory temporary_;
  test::ScopedEnvironment containers_{"TALVENOR_CONTAINERS",
                                      (temporary_.path() / "containers").native()};
  // The linked crash handler's handler process and extension are the build tree's.
  test::ScopedEnvironment handler_{"TALVENOR_HANDLER", kHandler.native()};
  test::ScopedEnvironment extension_{"TALVENOR_EXTENSION",
                                     (test::kBinaryDir / "OrvelleCrashReporter.appex").native()};
  // A user's own rules would change what the test expects.
  test::ScopedEnvironment config_{"XDG_CONFIG_HOME", (temporary_.path() / "config").native()};
};

TEST_F(CrashSignatureEndToEndTest, EachCrashHasOneSignatureWhicheverWayItCameIn) {
  std::set<std::string> signatures;
  for (const Path& path : kPaths) {
    SCOPED_TRACE(path.mode);
    const std::string first =
        signatureOf(run(test::RunMode::kCrashHandler, kPlain, path), path.signal);
    EXPECT_THAT(first, StartsWith(path.start));
    EXPECT_THAT(first, HasSubstr(std::string(path.firstKept)));
    EXPECT_EQ(signatureOf(run(test::RunMode::kCrashHandler, kPlain, path), path.signal), first);
    EXPECT_EQ(signatureOf(run(test::RunMode::kTrace, kPlain, path), path.signal), first);
    EXPECT_EQ(signatureOf({kLinked.native(), path.mode}, path.signal), first);
    signatures.insert(first);
  }
  EXPECT_EQ(signatures.size(), std::size(kPaths));
}

TEST_F(CrashSignatureEndToEndTest, CoresGiveTheSameSignatures) {
  std::string why;
  if (!test::coreFileName(why)) {
    GTEST_SKIP() << why;
  }
  for (const Path& path : kPaths) {
    SCOPED_TRACE(path.mode);
    const std::string live =
        signatureOf(run(test::RunMode::kCrashHandler, kPlain, path), path.signal);
    EXPECT_THAT(live, StartsWith(path.start));
    EXPECT_EQ(coreSignatureOf(kPlain, path, why), live) << why;
  }
}

TEST_F(CrashSignatureEndToEndTest, UnrelatedCodeAndStrippingKeepThem) {
  std::set<std::string> stripped;
  for (const Path& path : kPaths) {
    SCOPED_TRACE(path.mode);
    const std::string plain =
        signatureOf(run(test::RunMode::kCrashHandler, kPlain, path), path.signal);
    EXPECT_EQ(signatureOf(run(test::RunMode::kCrashHandler, kUnrelated, path), path.signal), plain);
    // Without names, the program's frames are its offsets, the same whatever the layout.
    const std::string bare =
        signatureOf(run(test::RunMode::kCrashHandler, kStripped, path), path.signal);
    EXPECT_THAT(bare, HasSubstr(kStripped.filename().native() + "+0x"));
    EXPECT_EQ(signatureOf(run(test::RunMode::kCrashHandler, kStripped, path), path.signal), bare);
    stripped.insert(bare);
  }
  EXPECT_EQ(stripped.size(), std::size(kPaths));
}

}  // namespace
}  // namespace talvenor
