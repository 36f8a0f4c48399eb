// The `talvenor` tool end to end: corpses go through the extension's executable and its
// bundle, reports land where the bundle's keys say, and list, show and rm find them there.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "program_runner.h"
#include "project_paths.h"
#include "scoped_environment.h"
#include "talvenor/report.h"
#include "talvenor/report_json.h"
#include "talvenor/report_store.h"
#include "temp_directory.h"

namespace talvenor {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using test::kBinaryDir;
using test::kSourceDir;
using test::kTalvenor;
// The executable inside the bundle. Most tests reach it through the tool's capture command; the
// bad-corpse test also starts it directly.
const fs::path kExtension =
    kBinaryDir / "OrvelleCrashReporter.appex" / "Contents" / "MacOS" / "OrvelleCrashReporter";
// This helper takes the application, the system library and an output folder, and leaves
// corpse.json in that folder. The demo's corpse is thus made anew for each test.
const fs::path kMakeDemoCorpse = kBinaryDir / "tools" / "talvenor-make-demo-corpse";
const fs::path kDemoApp = kBinaryDir / "demo" / "Demo.app";
const fs::path kSystemLibrary = kBinaryDir / "demo" / "libsystem_kernel.dylib";

// Where the extension bundle's keys put reports, under the containers' base directory.
constexpr const char* kReportFolder = "group.org.talvenor.demo/CrashReports";

constexpr std::uint64_t kDemoBase = 0x100004000;  // link address plus the corpse's slide
// The quotation marks matter: the message passes through JSON on its way into the report and out
// again, and the tests expect it back unchanged in the annotation, the headline and the printed
// text.
constexpr const char* kDemoMessage = "Could not save \"Notes\": the document was never opened";

using test::Outcome;
using test::readText;
using test::runProgram;
using test::shellQuote;
using test::writeText;

// This counts line feeds, so a last line without one is not counted: "a\nb" gives 1. A check for
// one line therefore also demands that the line is finished.
std::size_t lineCount(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// A frame can carry several symbols; the last one stands for it here. A frame without symbols
// gives "?", so the list keeps one entry per frame and a gap shows up in the comparison.
std::vector<std::string> symbolNames(const TalvenorReport::Thread& thread) {
  std::vector<std::string> names;
  for (const TalvenorReport::Frame& frame : thread.frames) {
    names.push_back(frame.symbols.empty() ? "?" : frame.symbols.back().name);
  }
  return names;
}

// A corpse of one thread and nothing else; each bad corpse below is this with one fault.
const std::string kSmallCorpse =
    R"({"corpseVersion":1,"reason":{"exception":1,"codes":[1,24]},"images":[],)"
    R"("memory":[{"address":65536,"base64":"AAAAAAAAAAA="}],)"
    R"("threads":[{"id":7,"name":"main","state":{"pc":4096,"lr":0,"fp":0,"sp":65536},)"
    R"("exceptionState":{"far":24,"esr":0,"exception":1}}]})";

// Replaces the first occurrence alone. If `from` is absent, the test is marked as failed and the
// text comes back unchanged, since replacing at npos would throw. Without that check, a change of
// kSmallCorpse could leave a "bad" corpse without its fault.
std::string patched(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

// Every test gets its own containers directory, so that reports of one test never meet
// another's.
class TalvenorToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const fs::path& program : {kTalvenor, kExtension}) {
      ASSERT_TRUE(fs::exists(program)) << program << " is missing: build the project first";
    }
  }

  fs::path containers() const { return temporary_.path() / "containers"; }
  fs::path reportFolder() const { return containers() / kReportFolder; }
  std::vector<fs::path> reportFiles() const {
    std::vector<fs::path> files;
    if (fs::exists(reportFolder())) {
      for (const auto& entry : fs::directory_iterator(reportFolder())) {
        // The listing's index is no report file.
        if (entry.path().filename() != ".list-index") {
          files.push_back(entry.path());
        }
      }
    }
    return files;
  }

  // The list is taken by value because the program's path is put in front of it. The output goes
  // to the test's folder beside containers, where reportFiles does not look.
  Outcome talvenor(std::vector<std::string> arguments) const {
    arguments.insert(arguments.begin(), kTalvenor.native());
    return runProgram(arguments, temporary_.path());
  }

  // Writes a corpse file into the test's folder.
  fs::path corpseFile(const std::string& name, const std::string& text) const {
    const fs::path path = temporary_.path() / name;
    writeText(path, text);
    return path;
  }

  // Captures a corpse and returns the written report's path.
  fs::path capture(const fs::path& corpse) const {
    // No bundle is named, so the tool uses its default one, and environment_ directs the report
    // into this test's containers directory.
    const Outcome captured = talvenor({"capture", corpse.native()});
    EXPECT_EQ(captured.status, 0) << captured.err;
    // The extension's summary line, under the subsystem its own bundle names.
    EXPECT_THAT(captured.err,
                HasSubstr("[org.talvenor.OrvelleCrashReporter:extension] Crash: EXC_BAD_ACCESS"));
    // Standard output carries the report's path and nothing else, while the summary goes to
    // standard error. These are expectations and not assertions, so after a failure the function
    // still returns, perhaps with an empty path.
    EXPECT_EQ(lineCount(captured.out), 1u) << captured.out;
    return captured.out.substr(0, captured.out.find('\n'));
  }

  test::TemporaryDirectory temporary_;
  test::ScopedEnvironment environment_{"TALVENOR_CONTAINERS", containers().native()};
  // The extension's summary line is part of what capture checks: asked for on the terminal.
  test::ScopedEnvironment logLevel_{"TALVENOR_LOG_LEVEL", "default"};
};

// The demo application's crash: a corpse written at test time from the real arm64
// Mach-O bundle the build made, captured through the extension.
class DemoCaptureTest : public TalvenorToolTest {
 protected:
  // Control passes from the built application to a corpse, through capture to a report file, and
  // from there into document_ and report_. Each step needs the result of the one before, so a
  // failed step ends SetUp, and the test's body does not run.
  void SetUp() override {
    TalvenorToolTest::SetUp();
    if (!fs::exists(kDemoApp / "Contents" / "MacOS" / "Demo")) {
      // A missing application has two possible causes. Without clang or a linker it could not be
      // built, and the test is skipped; with both installed it should have been built, and the
      // test fails. The linker may be on the PATH or in /usr/bin under a name with a version
      // suffix.
      const bool tools = std::system("command -v clang >/dev/null 2>&1") == 0 &&
                         std::system(
                             "command -v ld64.lld >/dev/null 2>&1 || "
                             "ls /usr/bin/ld64.lld-* >/dev/null 2>&1") == 0;
      if (!tools) {
        GTEST_SKIP() << "clang or ld64.lld is not installed; the demo application needs both";
      }
      FAIL() << kDemoApp << " was not built: build the demo-app target";
    }
    const Outcome made =
        runProgram({kMakeDemoCorpse.native(), kDemoApp.native(), kSystemLibrary.native(),
                    (temporary_.path() / "corpse").native()},
                   temporary_.path());
    ASSERT_EQ(made.status, 0) << made.err;
    corpse_ = temporary_.path() / "corpse" / "corpse.json";
    reportPath_ = capture(corpse_);
    // capture reports its failures without stopping its caller. This line stops SetUp before it
    // reads a file whose path may be empty.
    ASSERT_FALSE(HasFailure());
    // The text is kept beside the decoded report because list --json, show --json and the
    // comparison with the expected document work on the exact bytes.
    document_ = readText(reportPath_);
    auto decoded = decodeReport(document_);
    ASSERT_TRUE(decoded.has_value()) << document_;
    report_.emplace(std::move(*decoded));
  }

  fs::path corpse_;
  fs::path reportPath_;
  std::string document_;
  // Empty until SetUp has decoded a report. The tests dereference it without a check, which holds
  // because their bodies run only after SetUp has succeeded.
  std::optional<TalvenorReport> report_;
};

// The file is named by the lower-case id, and it must be the only entry: a temporary file left
// behind by the write would fail the second check.
TEST_F(DemoCaptureTest, StoresTheReportWhereTheExtensionKeysSay) {
  EXPECT_EQ(reportPath_, reportFolder() / (report_->id.lowercaseString() + ".json"));
  EXPECT_EQ(reportFiles(), std::vector<fs::path>{reportPath_});
}

// The signal follows from the exception and its first code: on Darwin a bad access with code 1,
// KERN_INVALID_ADDRESS, becomes SIGSEGV, and other codes become SIGBUS. The headline is the
// application's own message rather than the exception's name.
TEST_F(DemoCaptureTest, NamesTheReasonAndTheApplication) {
  const TalvenorReport& report = *report_;
  EXPECT_EQ(report.reason.exception, 1);
  EXPECT_THAT(report.reason.codes, ElementsAre(1u, 0x18u));
  EXPECT_EQ(report.reason.exceptionName, "EXC_BAD_ACCESS");
  EXPECT_EQ(report.reason.signalName, "SIGSEGV");
  EXPECT_EQ(report.app.executable, "Demo");
  EXPECT_EQ(report.app.bundleID, "org.talvenor.Demo");
  EXPECT_EQ(report.app.version, "1.2");
  EXPECT_EQ(report.app.build, "42");
  ASSERT_EQ(report.annotations.size(), 1u);
  EXPECT_EQ(report.annotations[0].image, "Demo");
  EXPECT_EQ(report.annotations[0].message, kDemoMessage);
  EXPECT_EQ(report.headline(), kDemoMessage);
}

TEST_F(DemoCaptureTest, KeepsTheBreadcrumbsAsRecorded) {
  ASSERT_TRUE(report_->crumbs.has_value());
  EXPECT_EQ(report_->crumbs->runID, "run-7F3A");
  EXPECT_EQ(report_->crumbs->screen, "Editor");
  // ElementsAre fixes the number and the order of the lines as well as their text.
  EXPECT_THAT(report_->crumbs->lines,
              ElementsAre("launched Demo 1.2 (42)", "opened the library: 3 documents",
                          "edited \"Notes\"", "saving \"Notes\""));
}

TEST_F(DemoCaptureTest, ListsOnlyImagesWithFramesRenumbered) {
  // The corpse lists Demo, the loader and the system library; no frame lies in the
  // loader, so the system library moves up to index 1.
  const TalvenorReport& report = *report_;
  ASSERT_EQ(report.images.size(), 2u);
  EXPECT_EQ(report.images[0].path, "/Applications/Demo.app/Contents/MacOS/Demo");
  EXPECT_EQ(report.images[0].baseAddress, kDemoBase);
  EXPECT_TRUE(report.images[0].uuid.has_value());
  EXPECT_EQ(report.images[1].path, "/usr/lib/system/libsystem_kernel.dylib");
  for (const TalvenorReport::Thread& thread : report.threads) {
    for (const TalvenorReport::Frame& frame : thread.frames) {
      SCOPED_TRACE(frame.address);
      ASSERT_TRUE(frame.imageIndex.has_value());
      // This has to be an assertion, as the index is used to reach into the vector just below. An
      // index not renumbered would still be 2 for the system library and lie past the end of the
      // two images.
      ASSERT_TRUE(*frame.imageIndex == 0 || *frame.imageIndex == 1);
      const TalvenorReport::Image& image =
          report.images[static_cast<std::size_t>(*frame.imageIndex)];
      // The offset counts from the address where the image was loaded: a frame at 0x100004400 in
      // Demo, whose base is 0x100004000, has offset 0x400.
      EXPECT_EQ(frame.offsetInImage, frame.address - image.baseAddress);
    }
  }
}

TEST_F(DemoCaptureTest, MarksTheFaultingThreadAndSymbolicatesItsFrames) {
  const TalvenorReport& report = *report_;
  // The checks further down index threads 1 and 2, so a wrong count has to end the test here.
  ASSERT_EQ(report.threads.size(), 3u);
  EXPECT_EQ(std::count_if(report.threads.begin(), report.threads.end(),
                          [](const TalvenorReport::Thread& thread) { return thread.isCrashed; }),
            1);
  const auto crashed = report.crashedThread();
  ASSERT_TRUE(crashed.has_value());
  EXPECT_EQ(crashed->index, 0);
  EXPECT_EQ(crashed->name, "main");
  // The register "far" holds the address whose access failed, the same 0x18 as the second
  // exception code. It comes from the thread's exception state, which the report keeps in one map
  // with the other registers; at() throws, and so fails the test, if a name is absent.
  EXPECT_EQ(crashed->registers.at("far"), 0x18u);
  EXPECT_EQ(crashed->registers.at("exception"), 1u);
  // The leaf store_checksum has no frame record: its caller comes from the link register.
  EXPECT_THAT(symbolNames(*crashed),
              ElementsAre("store_checksum", "save_document", "open_library", "main"));
  for (const TalvenorReport::Frame& frame : crashed->frames) {
    ASSERT_FALSE(frame.symbols.empty());
    const TalvenorReport::Symbol& symbol = frame.symbols.back();
    SCOPED_TRACE(symbol.name);
    EXPECT_EQ(frame.imageIndex, 0);
    // The top frame holds the address of the faulting instruction itself, here the first one of
    // its function. The other frames hold return addresses, which lie behind a call and so cannot
    // be at offset 0.
    if (symbol.name == "store_checksum") {
      EXPECT_EQ(symbol.offset, 0u) << "the fault is the function's first instruction";
    } else {
      EXPECT_GT(symbol.offset, 0u) << "a return address lies after the call";
    }
    // Demo.dSYM sits beside the executable when dsymutil was there to make it.
    if (fs::exists(kDemoApp / "Contents" / "MacOS" / "Demo.dSYM")) {
      ASSERT_TRUE(symbol.file.has_value());
      // Only the file's name is compared, since the folder before it depends on where the sources
      // were checked out.
      EXPECT_EQ(fs::path(*symbol.file).filename(), "main.c");
      EXPECT_TRUE(symbol.line.has_value());
    }
  }
  // These two threads did not crash, yet they are unwound and named as well, from the symbols of
  // the system library.
  EXPECT_THAT(symbolNames(report.threads[1]), ElementsAre("workq_kernreturn", "start_wqthread"));
  EXPECT_THAT(symbolNames(report.threads[2]),
              ElementsAre("mach_msg2_trap", "mach_msg", "thread_start"));
  EXPECT_EQ(report.threads[1].name, "org.talvenor.demo.worker");
  EXPECT_EQ(report.threads[2].name, "org.talvenor.demo.events");
}

// The text with the one match of `pattern` replaced.
std::string replacedMatch(const std::string& text, const std::string& pattern,
                          const std::string& replacement) {
  // The matches are counted first because regex_replace replaces every match. A pattern that hits
  // twice would otherwise blank out a part of the document that the comparison should see, and one
  // that hits nowhere would go unnoticed.
  const std::regex expression(pattern);
  const auto matches = std::distance(std::sregex_iterator(text.begin(), text.end(), expression),
                                     std::sregex_iterator());
  EXPECT_EQ(matches, 1) << pattern;
  return std::regex_replace(text, expression, replacement);
}

// A path as the report's JSON writes it.
std::string jsonPath(const std::string& path) {
  // Slashes alone are escaped: /usr/lib becomes \/usr\/lib. A path with a quotation mark or a
  // backslash would need more than this.
  std::string text;
  for (const char c : path) {
    text += c == '/' ? std::string("\\/") : std::string(1, c);
  }
  return text;
}

TEST_F(DemoCaptureTest, WritesTheSameDocumentAsBefore) {
  // The expected document has file and line from Demo.dSYM.
  if (!fs::exists(kDemoApp / "Contents" / "MacOS" / "Demo.dSYM")) {
    GTEST_SKIP() << "dsymutil is not installed; the demo application has no Demo.dSYM";
  }
  // What changes from capture to capture: the id, the time and the two measurements; and
  // what changes with the machine and the checkout: the system's name, the folder of the
  // demo's sources, and each image's UUID and size, since the demo's debug map names its
  // object files by their path and the linker's UUID is a hash of the file. The UUID and
  // size must still be the corpse's own for that image.
  std::string document = document_;
  // The quotation mark before id keeps the pattern away from the images' "uuid" keys, and the one
  // after the colon keeps it away from ids written as numbers. The one match left is the report's
  // own id.
  document = replacedMatch(document, R"re("id":"[0-9A-F-]{36}")re",
                           R"("id":"00000000-0000-4000-8000-000000000000")");
  document = replacedMatch(document, R"re("capturedAt":"[^"]*")re",
                           R"("capturedAt":"2000-01-01T00:00:00Z")");
  // The character set takes in exponents, so a very short time written like 1.5e-05 is replaced as
  // a whole.
  document = replacedMatch(document, R"re("elapsedMilliseconds":[-+.0-9eE]+)re",
                           R"("elapsedMilliseconds":1)");
  document = replacedMatch(document, R"re("memoryFootprintBytes":[0-9]+)re",
                           R"("memoryFootprintBytes":1024)");
  // The value may contain escaped characters. The pattern takes a backslash together with the
  // character after it, so an escaped quotation mark does not end the match early.
  document =
      replacedMatch(document, R"re("osVersion":"(?:[^"\\]|\\.)*")re", R"("osVersion":"SYSTEM")");
  // The opening quotation mark limits the match to strings that begin with this folder, and the
  // closing slash keeps out a neighbour whose name merely starts the same.
  const std::string sources = "\"" + jsonPath(kSourceDir.native() + "/");
  // Each round searches from the beginning again. The loop ends because the replacement does not
  // contain the text searched for, so the number of matches falls by one each time.
  for (auto at = document.find(sources); at != std::string::npos; at = document.find(sources)) {
    document.replace(at, sources.size(), "\"SOURCE\\/");
  }
  const std::string corpse = readText(corpse_);
  const std::regex corpseImage(
      R"re(\{"path":"([^"]*)","uuid":"([0-9A-F-]{36})","baseAddress":[0-9]+,"size":([0-9]+)\})re");
  // Each image that the expression finds in the corpse must also be in the report with the same
  // size and UUID, otherwise patched fails the test. The corpse writes the UUID before the size
  // and leaves slashes plain; the report writes the size first and escapes slashes, hence the
  // swapped groups and the call to jsonPath.
  for (std::sregex_iterator it(corpse.begin(), corpse.end(), corpseImage), end; it != end; ++it) {
    const std::string path = "\"path\":\"" + jsonPath((*it)[1].str()) + "\"";
    document = patched(
        document, path + ",\"size\":" + (*it)[3].str() + ",\"uuid\":\"" + (*it)[2].str() + "\"",
        path + R"(,"size":"as in the corpse","uuid":"as in the corpse")");
  }
  // The whole text is compared, so the order of keys and the spacing count too. An intended change
  // of the format needs a new expected document.
  EXPECT_EQ(document,
            readText(kSourceDir / "tests" / "tools" / "expected" / "demo_corpse_report.json"));
}

TEST_F(DemoCaptureTest, ListShowAndRemoveFindTheReport) {
  const std::string id = report_->id.string();

  const Outcome list = talvenor({"list"});
  ASSERT_EQ(list.status, 0) << list.err;
  const std::string capturedAt = R"("capturedAt":")";
  const auto time = document_.find(capturedAt);
  ASSERT_NE(time, std::string::npos);
  EXPECT_EQ(list.out, document_.substr(time + capturedAt.size(), 20) + "  " +
                          report_->id.lowercaseString().substr(0, 8) +
                          "  org.talvenor.Demo  SIGSEGV  " + kDemoMessage + "\n");

  // The stored documents, each thread's registers given again as text for readers that take
  // every number as a double, and would round a 64-bit register.
  const auto expectToolDocument = [&](std::string_view out) {
    const auto back = decodeReport(out);
    ASSERT_TRUE(back.has_value()) << out;
    EXPECT_EQ(encodeReport(*back), document_);
    for (const auto& [name, value] : report_->threads.at(0).registers) {
      char text[24];
      std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
      EXPECT_THAT(std::string(out), HasSubstr("\"" + name + "\":\"" + text + "\""));
    }
    EXPECT_THAT(std::string(out), HasSubstr("\"registersHex\":{"));
  };
  const Outcome json = talvenor({"list", "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  ASSERT_TRUE(json.out.starts_with("[") && json.out.ends_with("]\n")) << json.out;
  expectToolDocument(std::string_view(json.out).substr(1, json.out.size() - 3));

  // Either case of the id names the report.
  const Outcome show = talvenor({"show", report_->id.lowercaseString()});
  ASSERT_EQ(show.status, 0) << show.err;
  EXPECT_THAT(show.out, StartsWith("Report " + report_->id.lowercaseString() + ", captured "));
  EXPECT_THAT(show.out, HasSubstr("\nReason:         EXC_BAD_ACCESS/SIGSEGV, codes 0x1 0x18\n"
                                  "Crashed thread: 0 \"main\" (id 7939)\n"
                                  "Top frame:      store_checksum + 0"));
  EXPECT_THAT(show.out, HasSubstr("Breadcrumbs: run run-7F3A, screen Editor\n"
                                  "  launched Demo 1.2 (42)\n"));
  EXPECT_THAT(show.out, HasSubstr(std::string("    message: ") + kDemoMessage + "\n"));
  const auto firstThread = show.out.find("\n\nCrashed thread ");
  ASSERT_NE(firstThread, std::string::npos);
  EXPECT_THAT(show.out.substr(firstThread + 2),
              StartsWith("Crashed thread 0 \"main\" (id 7939):\n"));
  // index, image, address, symbol + offset (file:line)
  char address[24];
  std::snprintf(address, sizeof address, "0x%016llx",
                static_cast<unsigned long long>(report_->threads[0].frames.at(0).address));
  EXPECT_TRUE(
      std::regex_search(show.out, std::regex(std::string(R"(\n0   Demo +0x)") + (address + 2) +
                                             R"(  store_checksum \+ 0( \(main\.c:\d+\))?\n)")))
      << show.out;

  const Outcome showJson = talvenor({"show", id, "--json"});
  ASSERT_EQ(showJson.status, 0) << showJson.err;
  expectToolDocument(showJson.out);
  EXPECT_THAT(document_, Not(HasSubstr("registersHex"))) << "the stored document keeps its form";

  const Outcome removed = talvenor({"rm", id});
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_TRUE(reportFiles().empty());
  EXPECT_EQ(talvenor({"list"}).out, "");
}

TEST_F(TalvenorToolTest, RejectsBadCorpsesWithOneLineAndWritesNothing) {
  struct Case {
    const char* name;
    std::string text;
  };
  // Each text has one fault at a different depth: the JSON itself, the range of a number, the
  // encoding of the memory's bytes, where * is outside the base64 alphabet, and the type of a
  // nested value.
  const Case cases[] = {
      {"truncated JSON", kSmallCorpse.substr(0, kSmallCorpse.size() / 2)},
      {"negative address", patched(kSmallCorpse, R"("address":65536)", R"("address":-16)")},
      {"base64 error", patched(kSmallCorpse, "AAAAAAAAAAA=", "AAAA*AAAAAA=")},
      {"thread state not an object",
       patched(kSmallCorpse, R"("state":{"pc":4096,"lr":0,"fp":0,"sp":65536})",
               R"("state":[4096])")},
  };
  for (const Case& bad : cases) {
    SCOPED_TRACE(bad.name);
    const fs::path corpse = corpseFile("bad.json", bad.text);
    // Both ways in must behave alike: the tool passes a corpse on to the extension, and the
    // extension refuses it in the same manner when started by itself.
    for (const bool direct : {false, true}) {
      SCOPED_TRACE(direct ? "the extension's executable" : "talvenor capture");
      const Outcome result =
          direct ? runProgram({kExtension.native(), "--corpse", corpse.native()}, temporary_.path())
                 : talvenor({"capture", corpse.native()});
      EXPECT_EQ(result.status, 2);
      EXPECT_EQ(lineCount(result.err), 1u) << result.err;
      // The message must name the corpse's file, whichever program writes it.
      EXPECT_THAT(result.err, HasSubstr(corpse.native()));
      EXPECT_EQ(result.out, "");
      EXPECT_TRUE(reportFiles().empty());
    }
  }
  // The same corpse without a fault is captured.
  EXPECT_EQ(capture(corpseFile("good.json", kSmallCorpse)).parent_path(), reportFolder());
}

TEST_F(TalvenorToolTest, UnknownOrMalformedIdsRemoveNothing) {
  const fs::path kept = capture(corpseFile("corpse.json", kSmallCorpse));
  // A report's file is named by its id, so the name without .json can be passed back to the tool.
  const std::string id = kept.stem().native();
  const std::string unknown = "0E7AB1D2-1111-4222-8333-944455556666";

  struct Case {
    const char* name;
    std::vector<std::string> arguments;
  };
  // In the rm cases the id of the kept report comes before the fault. A tool that removed reports
  // as it read its arguments would delete it before reaching the bad one.
  const Case cases[] = {
      {"show malformed", {"show", "not-an-id"}},
      {"show unknown", {"show", unknown}},
      {"rm malformed among known", {"rm", id, "forty-two"}},
      {"rm unknown among known", {"rm", id, unknown}},
      {"rm without ids", {"rm"}},
      {"rm ids and --all", {"rm", id, "--all"}},
      {"both --store and --extension", {"list", "--store", "a", "--extension", "b"}},
  };
  for (const Case& bad : cases) {
    SCOPED_TRACE(bad.name);
    const Outcome result = talvenor(bad.arguments);
    EXPECT_EQ(result.status, 2);
    EXPECT_FALSE(result.err.empty());
    EXPECT_EQ(result.out, "");
    // The file is checked after each case, so the trace names the command that removed it.
    EXPECT_TRUE(fs::exists(kept));
  }
  const Outcome unknownShow = talvenor({"show", unknown});
  // Here the whole output is compared, which also settles that the id appears in the case it was
  // typed in and that nothing follows the message.
  EXPECT_EQ(unknownShow.err,
            "talvenor: no report " + unknown + " in " + reportFolder().native() + "\n");
}

TEST_F(TalvenorToolTest, StoreAndExtensionOptionsNameTheSameReports) {
  const fs::path first = capture(corpseFile("corpse.json", kSmallCorpse));
  const fs::path second = capture(corpseFile("corpse.json", kSmallCorpse));
  ASSERT_NE(first, second);

  const Outcome byDefault = talvenor({"list"});
  const Outcome byStore = talvenor({"list", "--store", reportFolder().native()});
  const Outcome byExtension =
      talvenor({"list", "--extension", (kBinaryDir / "OrvelleCrashReporter.appex").native()});
  EXPECT_EQ(lineCount(byDefault.out), 2u);
  EXPECT_EQ(byStore.out, byDefault.out);
  EXPECT_EQ(byExtension.out, byDefault.out);

  const Outcome removed = talvenor({"rm", "--all", "--store", reportFolder().native()});
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_TRUE(reportFiles().empty());
  // Nothing left to remove: nothing was removed.
  const Outcome again = talvenor({"rm", "--all", "--store", reportFolder().native()});
  EXPECT_EQ(again.status, 1) << again.err;
  EXPECT_EQ(again.err, "talvenor: no reports to remove in " + reportFolder().native() + "\n");
}

TEST_F(TalvenorToolTest, ExtensionBundleWithoutReportLocationWritesNothing) {
  // A bundle whose Info.plist lacks the two keys: the extension would return quietly, so
  // capture says why no report can come.
  const fs::path bundle = temporary_.path() / "Bare.appex";
  fs::create_directories(bundle / "Contents");
  writeText(bundle / "Contents" / "Info.plist",
            "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleIdentifier</key>"
            "<string>org.talvenor.Bare</string></dict></plist>");
  const Outcome result = talvenor({"capture", corpseFile("corpse.json", kSmallCorpse).native(),
                                   "--extension", bundle.native()});
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(lineCount(result.err), 1u);
  // The message has to name the missing key, which tells the user what to add to the Info.plist.
  EXPECT_THAT(result.err, HasSubstr("OrvelleCrashAppGroup"));
  EXPECT_TRUE(reportFiles().empty());
}

TEST_F(TalvenorToolTest, PrintsForeignTextWithoutControlCharacters) {
  // Names from a crashed process can hold anything; on a terminal an escape sequence
  // would move the cursor or hide lines, and a line feed would forge a line.
  TalvenorReport::Thread thread;
  // The escape character followed by [2J clears a terminal's screen.
  thread.name = "worker\x1B[2J";
  thread.isCrashed = true;
  TalvenorReport::Symbol symbol;
  symbol.name = "f\nforged 0x1";
  // The frame belongs to no image and has a symbol of its own, so the printed line has to take the
  // hostile name from the symbol.
  thread.frames.push_back({0x1000, std::nullopt, std::nullopt, {symbol}});
  // The bytes C2 9B are the UTF-8 form of U+009B, a control character that terminals may treat
  // like escape and [ together. The literal is split after it because a hexadecimal escape takes
  // in all digits that follow, and "31" would be read as part of it.
  TalvenorReport::Crumbs crumbs{"run\x07",
                                "screen\xC2\x9B"
                                "31m",
                                {"line\rover"}};
  TalvenorReport::App app{std::nullopt, std::nullopt, std::nullopt, "Demo\x1B]0;title\x07",
                          "system"};
  TalvenorReport::Reason reason;
  reason.exception = 1;
  reason.codes = {1, 0};
  reason.exceptionName = "EXC_BAD_ACCESS";
  // The report is built here and written straight to a store, without a corpse or the extension.
  // What is tested is thus the printing by show and list.
  const TalvenorReport report(UUID::random(), std::chrono::system_clock::now(), app, reason, {},
                              {thread}, {}, crumbs, 1.0, std::nullopt);
  const fs::path store = temporary_.path() / "store";
  TalvenorReportStore(store).write(report);

  for (const char* command : {"show", "list"}) {
    SCOPED_TRACE(command);
    std::vector<std::string> arguments{command, "--store", store.native()};
    if (std::string(command) == "show") {
      // show takes the id right after the command's name, which gives: show, id, --store, path.
      // list goes without one.
      arguments.insert(arguments.begin() + 1, report.id.string());
    }
    const Outcome printed = talvenor(arguments);
    ASSERT_EQ(printed.status, 0) << printed.err;
    EXPECT_EQ(std::count_if(printed.out.begin(), printed.out.end(),
                            [](char c) {
                              // A plain char may be signed, and then a byte such as 0xC2 is
                              // negative and would count as less than 0x20. Tabs and carriage
                              // returns count as control characters here; the line feed is
                              // allowed, since the output has lines.
                              const auto byte = static_cast<unsigned char>(c);
                              return (byte < 0x20 && byte != '\n') || byte == 0x7F;
                            }),
              0)
        << printed.out;
    // Both bytes of this sequence are above 0x7F and pass the count above, so it needs a check of
    // its own.
    EXPECT_THAT(printed.out, ::testing::Not(HasSubstr("\xC2\x9B")));
    // Line feeds are allowed in the count, so a forged line has to be looked for by its beginning.
    EXPECT_THAT(printed.out, ::testing::Not(HasSubstr("\nforged")));
  }
}

}  // namespace
}  // namespace talvenor
