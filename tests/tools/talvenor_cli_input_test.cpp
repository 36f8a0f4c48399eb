// The `talvenor` tool given input it cannot use: missing files, directories where files
// belong and files where directories belong, pipes, unreadable files, unknown and
// malformed report ids. Each is one line on standard error and status 2, and nothing
// the tool could write to (the store, the containers) changes.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "program_runner.h"
#include "project_paths.h"
#include "scoped_environment.h"
#include "talvenor/report.h"
#include "talvenor/report_store.h"
#include "temp_directory.h"

namespace talvenor {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using test::kBinaryDir;
using test::kTalvenor;
const fs::path kDefaultBundle = kBinaryDir / "OrvelleCrashReporter.appex";

// A corpse the extension would capture, so that only the case's fault can stop it.
const std::string kCorpse =
    R"({"corpseVersion":1,"reason":{"exception":1,"codes":[1,24]},"images":[],)"
    R"("memory":[{"address":65536,"base64":"AAAAAAAAAAA="}],)"
    R"("threads":[{"id":7,"state":{"pc":4096,"lr":0,"fp":0,"sp":65536}}]})";

// An Info.plist naming a report location in the demo group.
std::string infoPlist(const std::string& directory) {
  // The directory goes into the XML as it stands, without escaping, so callers must pass a plain
  // name, as "Blocked" and "Elsewhere" are. With TALVENOR_CONTAINERS set by the fixture,
  // infoPlist("Blocked") stands for containers()/group.org.talvenor.demo/Blocked.
  return "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
         "<key>CFBundleIdentifier</key><string>org.talvenor.Test</string>"
         "<key>OrvelleCrashAppGroup</key><string>group.org.talvenor.demo</string>"
         "<key>OrvelleCrashDirectory</key><string>" +
         directory + "</string></dict></plist>";
}

// The content is fixed but the id is random, so a test must take the id from the report it stored
// and cannot write it down beforehand.
TalvenorReport makeReport() {
  TalvenorReport::Reason reason;
  reason.exception = 1;
  reason.codes = {1, 0};
  reason.exceptionName = "EXC_BAD_ACCESS";
  return TalvenorReport(UUID::random(), TalvenorReport::Timestamp(std::chrono::seconds(100)), {},
                        reason, {}, {}, {}, std::nullopt, 1.0, std::nullopt);
}

// Everything under `root`, by relative path: its kind and permissions, and a regular
// file's bytes.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  // The map is sorted by path, so two snapshots compare equal whatever order the directory
  // iterator hands out the entries.
  std::map<std::string, std::string> entries;
  std::error_code error;
  // The error_code forms keep the walk from throwing: a failure ends the loop and is reported
  // below it. A folder that may not be opened is stepped over without an error, which the locked
  // store of the second test relies on; its own entry is still recorded, but not what it holds.
  for (fs::recursive_directory_iterator
           it(root, fs::directory_options::skip_permission_denied, error),
       end;
       !error && it != end; it.increment(error)) {
    // symlink_status describes a link itself and does not follow it, so a link that replaced a
    // file would show up as a change of kind.
    const fs::file_status status = it->symlink_status();
    std::string& entry = entries[fs::relative(it->path(), root).native()];
    // The permissions are written as a decimal number: a pipe made with mode 0600 has 384 here.
    entry = std::to_string(static_cast<int>(status.type())) + " " +
            std::to_string(static_cast<unsigned>(status.permissions()));
    // The contents of regular files alone are read. Opening one of the pipes for reading would
    // block, since no process has it open for writing.
    if (status.type() == fs::file_type::regular) {
      // A sparse file among the cases claims a terabyte: a large file is told by its size.
      const std::uintmax_t size = fs::file_size(it->path());
      // The limit is 1 MiB, 1048576 bytes. The sparse report file of 2^40 bytes is recorded as
      // "1099511627776 bytes", so for a file above the limit a change that keeps the size goes
      // unnoticed.
      entry += " " + (size <= (std::uintmax_t{1} << 20) ? test::readText(it->path())
                                                        : std::to_string(size) + " bytes");
    }
  }
  // Without this check a walk that broke off early would return a partial map, and two equally
  // partial maps would pass as "nothing changed".
  EXPECT_FALSE(error) << error.message();
  return entries;
}

struct Case {
  const char* name;
  std::vector<std::string> arguments;
  std::string message;  // what the one line on standard error says
  int status = 2;       // bad input; `run` tells a program it cannot run as `env` does
};

class TalvenorInputTest : public ::testing::Test {
 protected:
  // Nothing here creates missing(), and no test may, since many cases need a path where nothing
  // stands. A failed assertion in SetUp keeps the test's body from running.
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kTalvenor)) << kTalvenor << " is missing: build the project first";
    fs::create_directories(folder());
    test::writeText(file(), "plain text\n");
    test::writeText(corpse(), kCorpse);
    // The pipe has no writer. A tool that simply opened it to read would hang and not fail, so it
    // has to look at the kind of file first.
    ASSERT_EQ(::mkfifo(fifo().c_str(), 0600), 0);
    // The stored report gives the tool something to lose: a command that removes it in spite of a
    // bad argument changes the snapshot.
    store_.write(stored_);
  }

  const fs::path& root() const { return temporary_.path(); }
  fs::path missing() const { return root() / "missing"; }
  fs::path folder() const { return root() / "folder"; }
  fs::path file() const { return root() / "file.txt"; }
  fs::path fifo() const { return root() / "fifo"; }
  fs::path corpse() const { return root() / "corpse.json"; }
  fs::path containers() const { return root() / "containers"; }

  // An extension bundle with this Info.plist (none when absent).
  fs::path bundle(const std::string& name, const std::optional<std::string>& info) const {
    // create_directories makes the bundle and its Contents folder in one step. With no Info.plist
    // text, that place stays free, and the caller can put a folder or a pipe there.
    const fs::path path = root() / name;
    fs::create_directories(path / "Contents");
    if (info) {
      test::writeText(path / "Contents" / "Info.plist", *info);
    }
    return path;
  }

  // Runs every case and checks that each fails with its status and one line, and that
  // nothing under the test's folder changed.
  void expectRejected(const std::vector<Case>& cases) const {
    const auto before = snapshot(root());
    for (const Case& bad : cases) {
      SCOPED_TRACE(bad.name);
      std::vector<std::string> command{kTalvenor.native()};
      command.insert(command.end(), bad.arguments.begin(), bad.arguments.end());
      const test::Outcome result = test::runProgram(command, scratch_.path());
      EXPECT_EQ(result.status, bad.status) << result.err;
      EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
      EXPECT_THAT(result.err, StartsWith("talvenor: "));
      EXPECT_THAT(result.err, HasSubstr(bad.message));
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(snapshot(root()), before);
    }
  }

  // temporary_ has to stay the first of these members. They are initialized in the order of
  // declaration, and the initializers of environment_ and store_ call containers(), which reads
  // temporary_.
  test::TemporaryDirectory temporary_;
  test::TemporaryDirectory scratch_;  // the programs' output, apart from what is watched
  // The tool runs as a child process and takes this variable from the test's environment. It makes
  // the tool look for the app group's folder below the test's own tree.
  test::ScopedEnvironment environment_{"TALVENOR_CONTAINERS", containers().native()};
  // Where the default extension bundle's keys put reports, with one report in it.
  const TalvenorReportStore store_{containers() / "group.org.talvenor.demo" / "CrashReports"};
  // The report exists before SetUp runs, which writes it to the store. Tests take its id from here
  // to name a report that is there.
  const TalvenorReport stored_ = makeReport();
};

TEST_F(TalvenorInputTest, RejectsWhatCannotBeUsedAndChangesNothing) {
  const std::string id = stored_.id.string();
  const std::string unknown = "0E7AB1D2-1111-4222-8333-944455556666";
  const std::string reports = store_.directory().native();

  // Reports whose files cannot be read as one: a folder, a pipe, text, a file larger than
  // any report. (Their ids have
  // no letters, so the text is also the file's name.)
  const std::string inFolder = "11111111-2222-4333-8444-555555555555";
  const std::string inPipe = "21111111-2222-4333-8444-555555555555";
  const std::string inText = "31111111-2222-4333-8444-555555555555";
  const auto reportFile = [&](const std::string& text) {
    return store_.directory() / (text + ".json");
  };
  const std::string inHugeFile = "41111111-2222-4333-8444-555555555555";
  fs::create_directory(reportFile(inFolder));
  ASSERT_EQ(::mkfifo(reportFile(inPipe).c_str(), 0600), 0);
  test::writeText(reportFile(inText), "{\"formatVersion\":1}");
  // Sparse: it claims far more than any memory holds.
  test::writeText(reportFile(inHugeFile), "{");
  fs::resize_file(reportFile(inHugeFile), std::uintmax_t{1} << 40);

  // Bundles: without an Info.plist, with a folder or a pipe in its place, naming no
  // location, naming a location where a file stands, and complete but without the
  // extension's executable.
  const fs::path empty = bundle("Empty.appex", std::nullopt);
  const fs::path plistFolder = bundle("Folder.appex", std::nullopt);
  fs::create_directory(plistFolder / "Contents" / "Info.plist");
  const fs::path plistPipe = bundle("Pipe.appex", std::nullopt);
  ASSERT_EQ(::mkfifo((plistPipe / "Contents" / "Info.plist").c_str(), 0600), 0);
  const fs::path bare = bundle("Bare.appex",
                               "<?xml version=\"1.0\"?><plist version=\"1.0\">"
                               "<dict><key>CFBundleIdentifier</key>"
                               "<string>org.talvenor.Bare</string></dict></plist>");
  const fs::path blocked = bundle("Blocked.appex", infoPlist("Blocked"));
  test::writeText(containers() / "group.org.talvenor.demo" / "Blocked", "in the way");
  const fs::path noExecutable = bundle("NoExecutable.appex", infoPlist("Elsewhere"));

  const std::string noStore = "cannot read the report directory ";
  const std::string noInfo = " has no readable Info.plist";
  const std::vector<Case> cases = {
      {"capture: no corpse given", {"capture"}, "corpse is required"},
      {"capture: missing corpse",
       {"capture", missing()},
       "cannot read the corpse file " + missing().native() + ": No such file or directory"},
      {"capture: folder as corpse",
       {"capture", folder()},
       "cannot read the corpse file " + folder().native() + ": Is a directory"},
      {"capture: pipe as corpse",
       {"capture", fifo()},
       "cannot read the corpse file " + fifo().native() + ": not a regular file"},
      {"capture: text as corpse", {"capture", file()}, "the corpse is not valid JSON"},
      {"capture: missing bundle",
       {"capture", corpse(), "--extension", missing()},
       "no extension bundle at " + missing().native()},
      {"capture: file as bundle",
       {"capture", corpse(), "--extension", file()},
       "no extension bundle at " + file().native()},
      {"capture: bundle without Info.plist", {"capture", corpse(), "--extension", empty}, noInfo},
      {"capture: folder as Info.plist", {"capture", corpse(), "--extension", plistFolder}, noInfo},
      {"capture: pipe as Info.plist", {"capture", corpse(), "--extension", plistPipe}, noInfo},
      {"capture: bundle naming no location",
       {"capture", corpse(), "--extension", bare},
       "names no report location"},
      {"capture: file where the reports go",
       {"capture", corpse(), "--extension", blocked},
       noStore + (containers() / "group.org.talvenor.demo" / "Blocked").native() +
           ": Not a directory"},
      {"capture: bundle without the extension",
       {"capture", corpse(), "--extension", noExecutable},
       "cannot run the extension " +
           (noExecutable / "Contents" / "MacOS" / "OrvelleCrashReporter").native() +
           ": No such file or directory"},

      {"list: missing store", {"list", "--store", missing()}, noStore + missing().native()},
      {"list: file as store",
       {"list", "--store", file()},
       noStore + file().native() + ": Not a directory"},
      {"list: pipe as store",
       {"list", "--store", fifo()},
       noStore + fifo().native() + ": Not a directory"},
      {"list: missing bundle", {"list", "--extension", missing()}, "no extension bundle at"},
      {"list: file where the reports go",
       {"list", "--extension", blocked},
       "Blocked: Not a directory"},
      {"list: unknown option", {"list", "--bogus"}, "--bogus"},

      {"show: no report", {"show"}, "report is required"},
      {"show: malformed id", {"show", "not-an-id"}, "not a report id: \"not-an-id\""},
      {"show: unknown id", {"show", unknown}, "no report " + unknown + " in " + reports},
      {"show: folder as report",
       {"show", inFolder},
       "cannot read " + reportFile(inFolder).native() + ": Is a directory"},
      {"show: pipe as report",
       {"show", inPipe},
       "cannot read " + reportFile(inPipe).native() + ": not a regular file"},
      {"show: text as report",
       {"show", inText},
       reportFile(inText).native() + " does not hold the report " + inText},
      {"show: file too large for a report",
       {"show", inHugeFile},
       "cannot read " + reportFile(inHugeFile).native() +
           ": larger than the 1024 MiB a report file may hold"},
      {"show: missing store", {"show", id, "--store", missing()}, noStore + missing().native()},
      {"show: file as store", {"show", id, "--store", file()}, noStore + file().native()},
      {"show: missing bundle", {"show", id, "--extension", missing()}, "no extension bundle at"},

      {"rm: no reports", {"rm"}, "give the reports to remove, or --all"},
      {"rm: unknown id", {"rm", unknown}, "no report " + unknown},
      {"rm: malformed id after a stored one",
       {"rm", id, "forty-two"},
       "not a report id: \"forty-two\""},
      {"rm: unknown id after a stored one", {"rm", id, unknown}, "no report " + unknown},
      {"rm: folder as report", {"rm", id, inFolder}, "Is a directory"},
      {"rm: pipe as report", {"rm", id, inPipe}, "not a regular file"},
      {"rm: text as report", {"rm", id, inText}, "does not hold the report"},
      {"rm: file too large for a report", {"rm", id, inHugeFile}, "larger than the 1024 MiB"},
      {"rm: all of a missing store",
       {"rm", "--all", "--store", missing()},
       noStore + missing().native()},
      {"rm: all of a pipe as store", {"rm", "--all", "--store", fifo()}, noStore + fifo().native()},
      {"rm: all where a file is in the way", {"rm", "--all", "--extension", blocked}, noStore},
      {"rm: ids and --all", {"rm", id, "--all"}, "excludes"},

      {"unknown command", {"frob"}, "unknown command \"frob\""},
      {"unknown option", {"list", "--frob"}, "unknown option \"--frob\""},
      {"run: no program", {"run"}, "program is required"},
      // 127 for no such program, 126 for one that cannot be run, as env and timeout say.
      {"run: missing program",
       {"run", "--", missing()},
       "cannot run " + missing().native() + ": No such file or directory",
       127},
      {"run: program not in PATH",
       {"run", "--", "talvenor-no-such-program"},
       "cannot run talvenor-no-such-program: No such file or directory",
       127},
      {"run: folder as program",
       {"run", "--", folder()},
       "cannot run " + folder().native() + ": Is a directory",
       126},
      {"run: text as program",
       {"run", "--", file()},
       "cannot run " + file().native() + ": Permission denied",
       126},
      {"run: pipe as program",
       {"run", "--", fifo()},
       "cannot run " + fifo().native() + ": Permission denied",
       126},
      {"run: missing bundle",
       {"run", "--extension", missing(), "--", "true"},
       "no extension bundle at " + missing().native()},
      {"run: bundle naming no location",
       {"run", "--extension", bare, "--", "true"},
       "names no report location"},
  };
  expectRejected(cases);

  // The stored report is still there and readable.
  const test::Outcome shown = test::runProgram({kTalvenor.native(), "show", id}, scratch_.path());
  EXPECT_EQ(shown.status, 0) << shown.err;
}

// Permissions do not bind the super-user, who reads and lists anything; the cases above
// cover what such a user cannot read either.
TEST_F(TalvenorInputTest, RejectsUnreadableFilesAndChangesNothing) {
  // The effective user decides what the kernel lets a process read, and the tool inherits it, so
  // it is the one to ask here.
  if (::geteuid() == 0) {
    GTEST_SKIP() << "permissions do not bind the super-user";
  }
  const fs::path lockedCorpse = root() / "locked.json";
  test::writeText(lockedCorpse, kCorpse);
  const fs::path lockedStore = root() / "locked-store";
  fs::create_directory(lockedStore);
  // The permissions are taken away after the files are written, because writing needs them. They
  // must also be gone before expectRejected takes its snapshot, which records permissions.
  fs::permissions(lockedCorpse, fs::perms::none);
  fs::permissions(lockedStore, fs::perms::none);
  // store_.url gives the path of the file that SetUp wrote for this report; locking it makes show
  // and rm fail on a report that does exist.
  const fs::path lockedReport = store_.url(stored_.id);
  fs::permissions(lockedReport, fs::perms::none);

  expectRejected({
      {"capture: unreadable corpse",
       {"capture", lockedCorpse},
       "cannot read the corpse file " + lockedCorpse.native()},
      {"list: unreadable store",
       {"list", "--store", lockedStore},
       "cannot read the report directory " + lockedStore.native() + ": Permission denied"},
      {"show: unreadable report",
       {"show", stored_.id.string()},
       "cannot read " + lockedReport.native() + ": Permission denied"},
      {"rm: unreadable report",
       {"rm", stored_.id.string()},
       "cannot read " + lockedReport.native() + ": Permission denied"},
  });
  // Removing a tree means opening each folder in it, which fails for one without permissions. The
  // locked files need no such step, since deleting a file depends on the folder around it. Failed
  // expectations above do not end the test, so this line is still reached.
  fs::permissions(lockedStore, fs::perms::owner_all);
}

}  // namespace
}  // namespace talvenor
