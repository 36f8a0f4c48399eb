// The `talvenor` tool as people use it on a store of several reports: reports named by id,
// id prefix, file or "last" in `show` and `rm`; `list` in the order reports were written;
// the text of `show`, also for a Linux process's facts; the help that says where reports
// go; the version.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "program_runner.h"
#include "project_paths.h"
#include "scoped_environment.h"
#include "talvenor/report.h"
#include "talvenor/report_store.h"
#include "temp_directory.h"

namespace talvenor {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

using test::kTalvenor;
using test::Outcome;
using test::runProgram;

// Path below $TALVENOR_CONTAINERS, made of the GROUP and FOLDER that the tool takes from the
// extension bundle's keys. It has to agree with that bundle: the fixture's `store_` opens this
// folder directly while the tool works it out for itself, and the tests hold only if both reach
// the same files.
constexpr const char* kReportFolder = "group.org.talvenor.demo/CrashReports";
// Every report of a test is captured in this second unless it says otherwise.
const TalvenorReport::Timestamp kSecond(std::chrono::seconds(1'800'000'000));

// Takes a full, well-formed id only, since the parse result is unwrapped with no fallback.
UUID id(const char* text) {
  return UUID::parse(text).value();
}

// A report of a crash in `main` at main.c:12, captured in `second`.
TalvenorReport makeReport(const UUID& reportID, TalvenorReport::Timestamp second = kSecond) {
  // The defaults that the expected texts below rest on: executable "app", no bundle id, one
  // crashed thread, and one frame without an image. `list` prints that frame as "at main
  // (main.c:12)" and `show` as "main + 4 (main.c:12)", both with the directory of /src/main.c
  // dropped.
  TalvenorReport::Reason reason;
  reason.exception = 1;
  reason.codes = {1, 0};
  reason.exceptionName = "EXC_BAD_ACCESS";
  reason.signalName = "SIGSEGV";
  TalvenorReport::Thread thread;
  thread.isCrashed = true;
  thread.frames.push_back({0x1000, std::nullopt, std::nullopt, {{"main", 4, "/src/main.c", 12}}});
  return TalvenorReport(reportID, second, {std::nullopt, std::nullopt, std::nullopt, "app", ""},
                        reason, {}, {thread}, {}, std::nullopt, 1.0, std::nullopt);
}

// The short ids a listing shows, in its order.
std::vector<std::string> listedIDs(const std::string& listing) {
  // A line that is not "time, two spaces, eight hex digits, two spaces" is kept as "? " plus its
  // text instead of being skipped, so an unexpected line makes the comparison fail and appears in
  // the failure message.
  std::vector<std::string> ids;
  const std::regex line(R"(^\S+  ([0-9a-f]{8})  )");
  std::istringstream lines(listing);
  for (std::string text; std::getline(lines, text);) {
    std::smatch match;
    ids.push_back(std::regex_search(text, match, line) ? match[1].str() : "? " + text);
  }
  return ids;
}

// Cuts the lowercase form, since `listedIDs` matches lowercase digits only.
std::string shortID(const UUID& reportID) {
  return reportID.lowercaseString().substr(0, 8);
}

// The facts a live Linux capture adds: the process 4321, run as ./app, that a fault ended.
TalvenorReport::Process linuxProcess() {
  // The arguments cover the quoting rules of the "Command line" row: "./app" and "--name=x" print
  // bare, while the one with a space, the one with an apostrophe and the empty one need quotes.
  TalvenorReport::Process process;
  process.pid = 4321;
  process.parentPid = 1;
  process.uid = 1000;
  process.commandLine = {"./app", "--name=x", "two words", "it's", ""};
  process.executablePath = "/usr/bin/app";
  TalvenorReport::Signal signal;
  signal.number = 11;
  signal.name = "SIGSEGV";
  signal.code = 1;
  signal.codeName = "SEGV_MAPERR";
  signal.address = 0x10;
  process.signal = signal;
  return process;
}

// The section of a shown report that starts with `heading`, up to the blank line after it.
std::string section(const std::string& shown, const std::string& heading) {
  const auto start = shown.find(heading);
  // A missing heading gives back the whole text, so the caller's EXPECT_EQ fails with everything
  // the tool printed.
  if (start == std::string::npos) {
    return "no " + heading + " in:\n" + shown;
  }
  // The + 1 keeps the newline that ends the section's last line and leaves out the blank line. For
  // a heading further into the text with no blank line after it, npos + 1 wraps to 0, the count
  // becomes huge, and substr runs to the end of the text.
  return shown.substr(start, shown.find("\n\n", start) + 1 - start);
}

// Sets up a private store that the test and the tool share. `environment_` points
// TALVENOR_CONTAINERS into `temporary_`, so the tool, started as a child process, resolves the
// same folder that `store_` opens in this process. Tests put reports in through `store_` or
// `write`, run the tool through `talvenor`, then check its output, or what is left through
// `storedIDs`.
class TalvenorReportNamesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so a missing tool is reported
    // once instead of as a series of failed expectations.
    ASSERT_TRUE(fs::exists(kTalvenor)) << kTalvenor << " is missing: build the project first";
  }

  fs::path containers() const { return temporary_.path() / "containers"; }
  fs::path reportFolder() const { return containers() / kReportFolder; }

  // Writes the report and gives its file this modification time, `nanoseconds` after the
  // start of the report's second.
  void write(const TalvenorReport& report, std::int64_t nanoseconds) const {
    // The time is set after the write, because writing the file stamps it with the current time.
    // from_sys converts the capture time to the file system's clock, whose epoch may differ from
    // the system clock's.
    store_.write(report);
    fs::last_write_time(store_.url(report.id),
                        fs::file_time_type::clock::from_sys(report.capturedAt) +
                            std::chrono::nanoseconds(nanoseconds));
  }

  // The ids of the files in the store.
  std::set<UUID> storedIDs() const {
    std::set<UUID> ids;
    for (const TalvenorReport& report : store_.reports()) {
      ids.insert(report.id);
    }
    return ids;
  }

  // Runs the tool in `directory`, the report folder unless told otherwise.
  Outcome talvenor(std::vector<std::string> arguments, fs::path directory = {}) const {
    // The shell takes the first word after its script as $0, here the directory, and the rest as
    // "$@", here the tool and its arguments, so paths and arguments with spaces arrive unsplit.
    // `exec` replaces the shell, which makes the exit status the tool's own. If `cd` fails the
    // tool is not run at all, so the directory has to exist: a test that has written no report
    // passes another one.
    arguments.insert(
        arguments.begin(),
        {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"",
         directory.empty() ? reportFolder().native() : directory.native(), kTalvenor.native()});
    return runProgram(arguments, scratch_.path());
  }

  // Declared before `environment_` and `store_` because members are initialised in this order, and
  // both of their initialisers read its path through `containers()`.
  test::TemporaryDirectory temporary_;
  test::TemporaryDirectory scratch_;
  test::ScopedEnvironment environment_{"TALVENOR_CONTAINERS", containers().native()};
  const TalvenorReportStore store_{reportFolder()};
};

TEST_F(TalvenorReportNamesTest, ShowAndRemoveFindReportsByIdPrefixFileOrLast) {
  // Two ids share their first 8 digits; the two newest share their second, and the one
  // written last of those is the newest.
  const TalvenorReport first =
      makeReport(id("0e7ab1d2-1111-4222-8333-944455556666"), kSecond - std::chrono::seconds(2));
  const TalvenorReport second =
      makeReport(id("0e7ab1d2-2222-4222-8333-944455556666"), kSecond - std::chrono::seconds(1));
  const TalvenorReport newest = makeReport(id("5b000000-1111-4222-8333-944455556666"));
  const TalvenorReport third = makeReport(id("9c4d0000-1111-4222-8333-944455556666"));
  const std::vector<TalvenorReport> all{first, second, newest, third};
  const auto fill = [&] {
    for (const TalvenorReport& report : all) {
      write(report, &report == &all[2] ? 2 : 1);
    }
  };
  fs::create_directories(temporary_.path() / "elsewhere");
  const fs::path copied = temporary_.path() / "elsewhere" / store_.url(first.id).filename();

  struct Case {
    const char* name;
    std::string text;
    UUID expected;
  };
  const std::string absolute = store_.url(second.id).native();
  const Case cases[] = {
      {"full id, upper case", first.id.string(), first.id},
      {"full id, lower case", first.id.lowercaseString(), first.id},
      {"4-digit prefix", "9C4D", third.id},
      {"prefix with its hyphen", "0e7ab1d2-1", first.id},
      {"prefix past the hyphen without it", "0E7AB1D22", second.id},
      {"absolute path", absolute, second.id},
      {"relative path", "./" + store_.url(third.id).filename().native(), third.id},
      {"path through another folder",
       "../../" + fs::path(kReportFolder).native() + "/" + store_.url(first.id).filename().native(),
       first.id},
      {"newest report", "last", newest.id},
  };
  for (const Case& named : cases) {
    SCOPED_TRACE(named.name);
    fill();
    const Outcome shown = talvenor({"show", named.text});
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_THAT(shown.out, StartsWith("Report " + named.expected.lowercaseString() + ","));

    const Outcome removed = talvenor({"rm", named.text});
    EXPECT_EQ(removed.status, 0) << removed.err;
    std::set<UUID> left;
    for (const TalvenorReport& report : all) {
      if (report.id != named.expected) {
        left.insert(report.id);
      }
    }
    EXPECT_EQ(storedIDs(), left);
  }

  fill();
  test::writeText(copied, test::readText(store_.url(first.id)));
  test::writeText(reportFolder() / "notes.json", "{}");
  const fs::path empty = temporary_.path() / "empty";
  fs::create_directories(empty);
  struct Refused {
    const char* name;
    std::vector<std::string> arguments;
    std::string message;
    // What show says instead, which reads a report file wherever it lies: absent when it
    // refuses alike, empty when it shows the report.
    std::optional<std::string> showMessage = std::nullopt;
  };
  const Refused refused[] = {
      {"ambiguous prefix",
       {"0e7ab1d2"},
       "report id prefix \"0e7ab1d2\" is ambiguous: 2 reports match"},
      {"prefix too short", {"9c4"}, "report id prefix \"9c4\" is too short"},
      {"unknown prefix",
       {"ffff"},
       "no report id starts with \"ffff\" in " + reportFolder().native()},
      {"unknown full id",
       {"ffffffff-1111-4222-8333-944455556666"},
       "no report FFFFFFFF-1111-4222-8333-944455556666 in"},
      {"neither id nor prefix", {"0e7ab1d2x"}, "not a report id: \"0e7ab1d2x\""},
      {"copy outside the store", {copied.native()}, " is not in the report directory ", ""},
      {"file of the store not named by an id",
       {"notes.json"},
       "not a report file: notes.json",
       "notes.json does not hold a report"},
      {"missing file in the store",
       {"ffffffff-1111-4222-8333-944455556666.json"},
       "no report FFFFFFFF-1111-4222-8333-944455556666 in",
       "no such file: ffffffff-1111-4222-8333-944455556666.json"},
      {"newest of an empty store",
       {"last", "--store", empty.native()},
       "no reports in " + empty.native()},
  };
  for (const Refused& bad : refused) {
    SCOPED_TRACE(bad.name);
    for (const char* command : {"show", "rm"}) {
      SCOPED_TRACE(command);
      std::vector<std::string> arguments{command};
      arguments.insert(arguments.end(), bad.arguments.begin(), bad.arguments.end());
      const Outcome result = talvenor(arguments);
      const bool show = std::string_view(command) == "show";
      if (show && bad.showMessage && bad.showMessage->empty()) {
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_THAT(result.out, StartsWith("Report " + first.id.lowercaseString() + ","));
        continue;
      }
      EXPECT_EQ(result.status, 2);
      EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << "one line: " << result.err;
      EXPECT_THAT(result.err, StartsWith("talvenor: "));
      EXPECT_THAT(result.err, HasSubstr(show && bad.showMessage ? *bad.showMessage : bad.message));
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(storedIDs().size(), all.size());
      EXPECT_TRUE(fs::exists(copied));
    }
  }
}

// Checks two sort keys: the capture second first, then the file's modification time within one
// second.
TEST_F(TalvenorReportNamesTest, ListsReportsOfOneSecondInTheOrderTheyWereWritten) {
  // Ids descending, so that neither the ids nor the order of writing agree with any other
  // order the files could be found in.
  const std::vector<TalvenorReport> reports{
      makeReport(id("f0000000-1111-4222-8333-944455556666")),
      makeReport(id("c0000000-1111-4222-8333-944455556666")),
      makeReport(id("a0000000-1111-4222-8333-944455556666")),
      makeReport(id("50000000-1111-4222-8333-944455556666")),
  };
  // Written one after the other, as a store fills; the clock the file system stamps files
  // with may move in steps of a few milliseconds.
  for (const TalvenorReport& report : reports) {
    // Uses the store's own `write`, not the fixture's, so that the file system stamps the time as
    // it would in real use. The 20 ms pause is longer than the clock's step, which keeps two files
    // from getting equal times.
    store_.write(report);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One report of the second before, written after all the others.
  const TalvenorReport earlier =
      makeReport(id("e0000000-1111-4222-8333-944455556666"), kSecond - std::chrono::seconds(1));
  store_.write(earlier);
  // `earlier` leads although it was written last: its capture time is a second lower, and the
  // modification time counts only between reports of the same second.
  std::vector<std::string> expected{shortID(earlier.id)};
  for (const TalvenorReport& report : reports) {
    expected.push_back(shortID(report.id));
  }
  Outcome listed = talvenor({"list"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_THAT(listedIDs(listed.out), ElementsAreArray(expected));

  // Modification times a nanosecond apart decide as well.
  const int written[] = {3, 1, 4, 2};
  // Writes the same ids again, which replaces the files, so five lines are still expected. The
  // times 3, 1, 4, 2 put the reports in the order 1, 3, 0, 2 by index, which is neither the order
  // of writing nor that of the ids.
  for (std::size_t index = 0; index < reports.size(); ++index) {
    write(reports[index], written[index]);
  }
  expected = {shortID(earlier.id), shortID(reports[1].id), shortID(reports[3].id),
              shortID(reports[0].id), shortID(reports[2].id)};
  listed = talvenor({"list"});
  EXPECT_THAT(listedIDs(listed.out), ElementsAreArray(expected));
  const Outcome json = talvenor({"list", "--json"});
  std::vector<std::string> documents;
  // Takes the first eight digits of each id in the JSON, in either case, and lowers them so that
  // they compare with `shortID`. The JSON listing must follow the same order as the text one.
  const std::regex documentID(R"re("id":"([0-9A-Fa-f]{8})-)re");
  for (std::sregex_iterator it(json.out.begin(), json.out.end(), documentID), end; it != end;
       ++it) {
    std::string text = (*it)[1].str();
    std::transform(text.begin(), text.end(), text.begin(), ::tolower);
    documents.push_back(text);
  }
  EXPECT_THAT(documents, ElementsAreArray(expected));
  // Index 2 has the highest time, 4 ns, in the latest second, so "last" must mean the final entry
  // of the listing.
  EXPECT_THAT(talvenor({"show", "last"}).out,
              StartsWith("Report " + reports[2].id.lowercaseString()));
}

TEST_F(TalvenorReportNamesTest, ListLineNamesApplicationSignalAndHeadlineOrTopFrame) {
  struct Case {
    const char* name;
    std::function<void(TalvenorReport&)> change;
    std::string expected;  // the line after the time and short id
  };
  const Case cases[] = {
      {"headline first",
       [](TalvenorReport& report) {
         report.annotations.push_back({"app", "disk full", std::nullopt, std::nullopt, 0});
       },
       "app  SIGSEGV  disk full"},
      {"a headline of two messages on one line",
       [](TalvenorReport& report) {
         report.annotations.push_back(
             {"libstdc++.so.6", "terminate called", "what(): disk full", std::nullopt, 0});
       },
       "app  SIGSEGV  terminate called  what(): disk full"},
      {"top frame with file and line", [](TalvenorReport&) {}, "app  SIGSEGV  at main (main.c:12)"},
      {"bundle id before executable, inlined function innermost",
       [](TalvenorReport& report) {
         report.app.bundleID = "org.example.App";
         report.threads[0].frames[0].symbols.insert(report.threads[0].frames[0].symbols.begin(),
                                                    {"inner", 0, std::nullopt, std::nullopt, true});
       },
       "org.example.App  SIGSEGV  at inner"},
      {"exception without signal, frame without symbol",
       [](TalvenorReport& report) {
         report.reason.signalName.reset();
         report.threads[0].frames[0].symbols.clear();
       },
       "app  EXC_BAD_ACCESS  at 0x1000"},
      {"Linux's signal name from the process record",
       [](TalvenorReport& report) {
         report.reason.signalName = "SIG35";
         report.process = linuxProcess();
         report.process->signal->name = "SIGRTMIN+3";
       },
       "app  SIGRTMIN+3  at main (main.c:12)"},
      {"nothing known",
       [](TalvenorReport& report) {
         report.app.executable.reset();
         report.threads.clear();
       },
       "-  SIGSEGV  -"},
  };
  for (const Case& listed : cases) {
    SCOPED_TRACE(listed.name);
    TalvenorReport report = makeReport(UUID::random());
    listed.change(report);
    fs::remove_all(reportFolder());
    store_.write(report);
    const Outcome list = talvenor({"list"}, temporary_.path());
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(list.out,
              "2027-01-15T08:00:00Z  " + shortID(report.id) + "  " + listed.expected + "\n");
  }
}

TEST_F(TalvenorReportNamesTest, ShowLeadsWithTheCrashAndTheCrashedThread) {
  TalvenorReport report = makeReport(UUID::random());
  TalvenorReport::Thread idle;
  idle.index = 0;
  idle.id = 10;
  idle.name = "idle";
  idle.frames.push_back({0x2000, std::nullopt, std::nullopt, {{"wait", 0, std::nullopt, {}}}});
  // A frame no name was found for: its image and the offset in it, in hexadecimal.
  idle.frames.push_back({0x7f0000011234, 0, 0x11234, {}});
  report.images.push_back({"/usr/lib/libidle.so", std::nullopt, 0x7f0000000000, 0x20000});
  report.threads[0].index = 1;
  report.threads[0].id = 11;
  report.threads[0].name = "worker\x1B[2J";
  report.threads.insert(report.threads.begin(), idle);
  // A second message of several lines (a sanitizer's whole report) is a row a line.
  report.annotations.push_back(
      {"app", "disk full", "what(): no space\n  on /var\n", std::nullopt, 0});
  store_.write(report);

  const Outcome shown = talvenor({"show", "last"});
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_THAT(shown.out, StartsWith("Report " + report.id.lowercaseString() +
                                    ", captured 2027-01-15T08:00:00Z\n"
                                    "Reason:         EXC_BAD_ACCESS/SIGSEGV, codes 0x1 0x0\n"
                                    "Crashed thread: 1 \"worker<U+001B>[2J\" (id 11)\n"
                                    "Top frame:      main + 4 (main.c:12)\n"
                                    "Headline:       disk full\n"
                                    "                what(): no space\n"
                                    "                  on /var\n"
                                    "Signature:      main\n"
                                    "Application:    app\n"));
  const auto crashed = shown.out.find("\nCrashed thread 1 \"worker<U+001B>[2J\" (id 11):\n");
  const auto other = shown.out.find("\nThread 0 \"idle\" (id 10):\n");
  EXPECT_NE(crashed, std::string::npos) << shown.out;
  EXPECT_NE(other, std::string::npos) << shown.out;
  EXPECT_LT(crashed, other);
  EXPECT_THAT(shown.out, HasSubstr("  libidle.so + 0x11234\n")) << shown.out;
}

TEST_F(TalvenorReportNamesTest, ShowHeaderSaysTheSignalTheProcessAndItsCommandLine) {
  struct Case {
    const char* name;
    std::function<void(TalvenorReport&)> change;
    std::string expected;  // the header's rows, after the report's id and capture time
  };
  const Case cases[] = {
      {"a fault the kernel raised", [](TalvenorReport& report) { report.process = linuxProcess(); },
       "Signal:         SIGSEGV (SEGV_MAPERR) at 0x10\n"
       "Crashed thread: 0 \"worker\" (id 4322)\n"
       "Top frame:      main + 4 (main.c:12)\n"
       "Signature:      main\n"
       "Process:        pid 4321, parent pid 1, uid 1000\n"
       "Command line:   ./app --name=x 'two words' 'it'\\''s' ''\n"
       "Executable:     /usr/bin/app\n"
       "Application:    app\n"},
      {"a signal another process sent",
       [](TalvenorReport& report) {
         report.process = TalvenorReport::Process{};
         report.process->pid = 4321;
         report.process->signal =
             TalvenorReport::Signal{11, "SIGSEGV", 0, "SI_USER", std::nullopt, 4000, 1000};
       },
       "Signal:         SIGSEGV (SI_USER) sent by pid 4000, uid 1000\n"
       "Crashed thread: 0 \"worker\" (id 4322)\n"
       "Top frame:      main + 4 (main.c:12)\n"
       "Signature:      main\n"
       "Process:        pid 4321\n"
       "Application:    app\n"},
      {"a code without a name, arguments a shell would misread",
       [](TalvenorReport& report) {
         report.process = linuxProcess();
         report.process->signal =
             TalvenorReport::Signal{4, "SIGILL", 99, std::nullopt, std::nullopt, {}, {}};
         report.process->commandLine = {"A=b", "--x=1", "tab\there", "$HOME", "caf\xC3\xA9"};
         report.process->executablePath.reset();
       },
       "Signal:         SIGILL (code 99)\n"
       "Crashed thread: 0 \"worker\" (id 4322)\n"
       "Top frame:      main + 4 (main.c:12)\n"
       "Signature:      main\n"
       "Process:        pid 4321, parent pid 1, uid 1000\n"
       "Command line:   'A=b' --x=1 'tab<U+0009>here' '$HOME' 'caf\xC3\xA9'\n"
       "Application:    app\n"},
      {"a process record without the signal keeps the reason",
       [](TalvenorReport& report) {
         report.process = linuxProcess();
         report.process->signal.reset();
         report.process->commandLine.reset();
       },
       "Reason:         EXC_BAD_ACCESS/SIGSEGV, codes 0x1 0x0\n"
       "Crashed thread: 0 \"worker\" (id 4322)\n"
       "Top frame:      main + 4 (main.c:12)\n"
       "Signature:      main\n"
       "Process:        pid 4321, parent pid 1, uid 1000\n"
       "Executable:     /usr/bin/app\n"
       "Application:    app\n"},
      {"a corpse's report, which has no process record",
       [](TalvenorReport& report) { report.app.osVersion = "macOS 14.1"; },
       "Reason:         EXC_BAD_ACCESS/SIGSEGV, codes 0x1 0x0\n"
       "Crashed thread: 0 \"worker\" (id 4322)\n"
       "Top frame:      main + 4 (main.c:12)\n"
       "Signature:      main\n"
       "Application:    app\n"
       "System:         macOS 14.1\n"},
  };
  for (const Case& shown : cases) {
    SCOPED_TRACE(shown.name);
    TalvenorReport report = makeReport(UUID::random());
    report.threads[0].id = 4322;
    report.threads[0].name = "worker";
    shown.change(report);
    fs::remove_all(reportFolder());
    store_.write(report);
    const Outcome show = talvenor({"show", "last"});
    ASSERT_EQ(show.status, 0) << show.err;
    EXPECT_EQ(section(show.out, "Report "), "Report " + report.id.lowercaseString() +
                                                ", captured 2027-01-15T08:00:00Z\n" +
                                                shown.expected);
  }
}

TEST_F(TalvenorReportNamesTest, ShowListsRegistersInTheMachinesOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> names;  // the thread's registers, the first worth 1, then 2...
    std::string expected;
  };
  // Rows hold three registers, with names padded to the longest in their block. "exception" and
  // "far" form a block of their own, so their width doesn't widen the machine registers' columns.
  // On aarch64, x10 comes after x2, which sorting by name would not give. For an unknown machine
  // the width is that of the escaped name: "esr<U+001B>[2J" takes 14 characters.
  const Case cases[] = {
      {"x86_64, and the keys the crashed-thread rule reads",
       {"rip", "rsp",    "rbp",     "rax",     "rbx",       "rcx", "rdx", "rsi",
        "rdi", "r8",     "r9",      "r10",     "r11",       "r12", "r13", "r14",
        "r15", "eflags", "fs_base", "gs_base", "exception", "far"},
       "  rip     0x0000000000000001  rsp     0x0000000000000002  rbp     0x0000000000000003\n"
       "  rax     0x0000000000000004  rbx     0x0000000000000005  rcx     0x0000000000000006\n"
       "  rdx     0x0000000000000007  rsi     0x0000000000000008  rdi     0x0000000000000009\n"
       "  r8      0x000000000000000a  r9      0x000000000000000b  r10     0x000000000000000c\n"
       "  r11     0x000000000000000d  r12     0x000000000000000e  r13     0x000000000000000f\n"
       "  r14     0x0000000000000010  r15     0x0000000000000011  eflags  0x0000000000000012\n"
       "  fs_base 0x0000000000000013  gs_base 0x0000000000000014\n"
       "  exception 0x0000000000000015  far       0x0000000000000016\n"},
      {"aarch64: numbers in their order, then sp, pc and pstate",
       {"x0", "x1", "x2", "x10", "x29", "x30", "sp", "pc", "pstate", "far"},
       "  x0     0x0000000000000001  x1     0x0000000000000002  x2     0x0000000000000003\n"
       "  x10    0x0000000000000004  x29    0x0000000000000005  x30    0x0000000000000006\n"
       "  sp     0x0000000000000007  pc     0x0000000000000008  pstate 0x0000000000000009\n"
       "  far 0x000000000000000a\n"},
      {"a thread state of no known machine, in name order",
       {"pc", "sp", "fp", "lr", "esr\x1B[2J"},
       "  esr<U+001B>[2J 0x0000000000000005  fp             0x0000000000000003  "
       "lr             0x0000000000000004\n"
       "  pc             0x0000000000000001  sp             0x0000000000000002\n"},
  };
  for (const Case& shown : cases) {
    SCOPED_TRACE(shown.name);
    TalvenorReport report = makeReport(UUID::random());
    std::uint64_t value = 0;
    for (const std::string& name : shown.names) {
      // Each value records the register's place in `names`, so a value printed beside the wrong
      // name shows up: r8 is tenth in the first case and must read 0x...0a.
      report.threads[0].registers[name] = ++value;
    }
    fs::remove_all(reportFolder());
    store_.write(report);
    const Outcome show = talvenor({"show", "last"});
    ASSERT_EQ(show.status, 0) << show.err;
    EXPECT_EQ(section(show.out, "Registers of thread 0:\n"),
              "Registers of thread 0:\n" + shown.expected);
  }
}

TEST_F(TalvenorReportNamesTest, ShowSaysWhatTheLimitsLeftOutAndGivesWholeBuildIDs) {
  TalvenorReport report = makeReport(UUID::random());
  report.process = linuxProcess();
  // The process had 301 threads, but the report will hold 256: the default one and the 255 added
  // by the loop below.
  report.process->threadCount = 301;
  report.threads[0].stackCut = true;
  report.threads[0].frames.push_back(
      {0x1100, std::nullopt, std::nullopt, {{"start", 8, std::nullopt, std::nullopt}}});
  // Ids start from 5000, so thread 255 has id 5255 and its index and id can't be mistaken for each
  // other in the output.
  for (std::int64_t index = 1; index < 256; ++index) {
    TalvenorReport::Thread thread;
    thread.index = index;
    thread.id = 5000 + static_cast<std::uint64_t>(index);
    thread.frames.push_back({0x2000, std::nullopt, std::nullopt, {}});
    report.threads.push_back(thread);
  }
  const std::string buildID = "0123456789abcdef0123456789abcdef01234567";
  // One image for each kind of identity: a build id of 40 digits, a UUID of 36 characters and none
  // at all. The shorter ones are padded to 40, which keeps the paths lined up.
  report.images.push_back({"/usr/bin/app", std::nullopt, 0x400000, 0x2000, buildID});
  report.images.push_back({"/usr/lib/libc.so.6",
                           UUID::parse("0E7AB1D2-1111-4222-8333-944455556666"), 0x7f0000000000,
                           0x1000, std::nullopt});
  report.images.push_back({"[vdso]", std::nullopt, 0x7fff00000000, 0x1000, std::nullopt});
  store_.write(report);

  const Outcome show = talvenor({"show", "last"});
  ASSERT_EQ(show.status, 0) << show.err;
  // The count stands as a paragraph of its own between the header and the first thread, where a
  // reader meets it before the list that it qualifies.
  EXPECT_THAT(show.out, HasSubstr("\n\n256 of 301 threads shown\n\nCrashed thread 0 (id 0):\n"));
  // The marker follows the cut stack's last frame; an uncut stack has none.
  EXPECT_EQ(section(show.out, "Crashed thread 0 (id 0):\n"),
            "Crashed thread 0 (id 0):\n"
            "0   ???        0x0000000000001000  main + 4 (main.c:12)\n"
            "1   ???        0x0000000000001100  start + 8\n"
            "\u2026 stack cut at 2 frames\n");
  EXPECT_EQ(section(show.out, "Thread 255 (id 5255):\n"),
            "Thread 255 (id 5255):\n0   ???        0x0000000000002000  ???\n");
  EXPECT_EQ(
      section(show.out, "Images:\n"),
      "Images:\n"
      "  0   0x0000000000400000 size 0x2000      " +
          buildID +
          "  /usr/bin/app\n"
          "  1   0x00007f0000000000 size 0x1000      0E7AB1D2-1111-4222-8333-944455556666      "
          "/usr/lib/libc.so.6\n"
          "  2   0x00007fff00000000 size 0x1000      no build id                               "
          "[vdso]\n");

  // Every thread there was is in the report: no count to give.
  report.process->threadCount = 256;
  // Has the same id as before, so it replaces the stored report and "last" still has only one
  // candidate.
  store_.write(report);
  EXPECT_THAT(talvenor({"show", "last"}).out, ::testing::Not(HasSubstr("threads shown")));
}

TEST_F(TalvenorReportNamesTest, EveryCommandsHelpSaysWhereReportsGo) {
  for (const char* command : {"capture", "list", "show", "rm", "run"}) {
    SCOPED_TRACE(command);
    const Outcome help = talvenor({command, "--help"}, temporary_.path());
    EXPECT_EQ(help.status, 0) << help.err;
    EXPECT_THAT(help.out, HasSubstr("Reports go to CONTAINERS/GROUP/FOLDER: CONTAINERS is "
                                    "$TALVENOR_CONTAINERS, else\n"
                                    "$XDG_DATA_HOME/talvenor/containers, else "
                                    "~/.local/share/talvenor/containers"));
    // Said in the terms of this system, not of the extension's information dictionary.
    EXPECT_THAT(help.out, Not(HasSubstr("OrvelleCrashAppGroup")));
    EXPECT_THAT(help.out,
                HasSubstr("\nIts reports go to:        " + reportFolder().native() + "\n"));
  }
}

TEST_F(TalvenorReportNamesTest, VersionIsTheProjectVersion) {
  std::smatch match;
  // Kept in a variable because `match` holds iterators into this string and is read again in the
  // last check.
  const std::string project = test::readText(test::kSourceDir / "CMakeLists.txt");
  // Takes everything after "VERSION " up to the next white space, so the version in CMakeLists.txt
  // must be followed by a space or a line break; a closing parenthesis right behind it would be
  // captured too.
  ASSERT_TRUE(std::regex_search(project, match, std::regex(R"(project\(Talvenor VERSION (\S+))")));
  const Outcome version = talvenor({"--version"}, temporary_.path());
  EXPECT_EQ(version.status, 0) << version.err;
  EXPECT_EQ(version.out, "talvenor " + match[1].str() + "\n");
}

}  // namespace
}  // namespace talvenor
