// `talvenor list` and `show last` through the store's list index (.list-index): the index is
// used, follows the files it stands for, and an index not to be trusted is made again.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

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
using test::kTalvenor;
using test::Outcome;
using test::runProgram;

// A report with a process, a signal and a frame, or with a headline, so that each column and
// each filter of the listing has something to show.
TalvenorReport makeReport(int second, const std::string& program, bool headline) {
  TalvenorReport::Reason reason;
  reason.exception = 1;
  reason.codes = {1, 0};
  reason.exceptionName = "EXC_BAD_ACCESS";
  reason.signalName = "SIGSEGV";
  TalvenorReport::App app;
  app.executable = program;
  std::vector<TalvenorReport::Annotation> annotations;
  if (headline) {
    TalvenorReport::Annotation annotation;
    annotation.image = "/usr/lib/libc.so.6";
    annotation.message = "assertion \"x\" failed";
    annotations.push_back(annotation);
  }
  TalvenorReport::Thread thread;
  thread.isCrashed = true;
  TalvenorReport::Frame frame;
  frame.address = 0x1000 + static_cast<std::uint64_t>(second);
  thread.frames.push_back(frame);
  TalvenorReport report(UUID::random(),
                        TalvenorReport::Timestamp(std::chrono::seconds(1780000000 + second)), app,
                        reason, {}, {thread}, annotations, std::nullopt, 1.0, std::nullopt);
  TalvenorReport::Process process;
  process.pid = 100 + second;
  process.executablePath = "/opt/bin/" + program;
  TalvenorReport::Signal signal;
  signal.number = 11;
  signal.name = second % 2 == 0 ? "SIGSEGV" : "SIGABRT";
  process.signal = signal;
  report.process = process;
  return report;
}

class ReportIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kTalvenor)) << kTalvenor << " is missing: build the project first";
    fs::create_directories(folder());
    fs::permissions(folder(), fs::perms::owner_all);
    for (int second = 0; second < 4; ++second) {
      store_.write(makeReport(second, second < 2 ? "alpha" : "beta", second == 3));
    }
  }

  fs::path folder() const { return temporary_.path() / "store"; }
  fs::path index() const { return folder() / ".list-index"; }

  Outcome talvenor(std::vector<std::string> arguments, bool withIndex = true) const {
    arguments.insert(arguments.begin(), kTalvenor.native());
    arguments.insert(arguments.end(), {"--store", folder().native()});
    if (!withIndex) {
      arguments.insert(arguments.begin(), {"/usr/bin/env", "TALVENOR_NO_LIST_INDEX=1"});
    }
    return runProgram(arguments, scratch_.path());
  }

  // The listing with and without the index, which must agree.
  std::string listed(std::vector<std::string> arguments = {"list"}) const {
    const Outcome without = talvenor(arguments, false);
    const Outcome with = talvenor(arguments);
    EXPECT_EQ(with.status, 0) << with.err;
    EXPECT_EQ(with.out, without.out);
    EXPECT_EQ(with.err, without.err);
    return with.out;
  }

  test::TemporaryDirectory temporary_;
  test::TemporaryDirectory scratch_;
  test::ScopedEnvironment config_{"XDG_CONFIG_HOME", (temporary_.path() / "config").native()};
  TalvenorReportStore store_{temporary_.path() / "store"};
};

TEST_F(ReportIndexTest, OutputIsTheSameWithAndWithoutTheIndex) {
  for (const std::vector<std::string>& arguments :
       std::vector<std::vector<std::string>>{{"list"},
                                             {"list", "--program", "alpha"},
                                             {"list", "--signal", "abrt"},
                                             {"list", "--pid", "102"},
                                             {"list", "--since", "2026-05-28T20:26:41Z"},
                                             {"show", "last"}}) {
    listed(arguments);  // the first writes the index
    listed(arguments);  // the second reads it
  }
  ASSERT_TRUE(fs::is_regular_file(index()));
  EXPECT_EQ(fs::status(index()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(test::readText(index()).find("alpha") != std::string::npos, true);
}

TEST_F(ReportIndexTest, FollowsTheFilesBehindIt) {
  listed();
  const std::vector<TalvenorReport> reports = store_.reports();
  ASSERT_EQ(reports.size(), 4u);
  // Same size, new contents and modification time: read again.
  const fs::path changed = store_.url(reports[0].id);
  std::string text = test::readText(changed);
  const auto at = text.find("alpha");
  ASSERT_NE(at, std::string::npos);
  text.replace(at, 5, "gamma");
  test::writeText(changed, text);
  const struct timeval later[2] = {{1900000000, 0}, {1900000000, 0}};
  ASSERT_EQ(::utimes(changed.c_str(), later), 0);
  EXPECT_NE(listed().find("gamma"), std::string::npos);
  // A file that is no report any more, a new report and a removed one.
  test::writeText(store_.url(reports[1].id), "{\"not\":\"a report\"}");
  const TalvenorReport added = makeReport(9, "delta", false);
  store_.write(added);
  fs::remove(store_.url(reports[2].id));
  const std::string out = listed();
  EXPECT_EQ(out.find(reports[1].id.lowercaseString().substr(0, 8)), std::string::npos) << out;
  EXPECT_EQ(out.find(reports[2].id.lowercaseString().substr(0, 8)), std::string::npos) << out;
  EXPECT_NE(out.find(added.id.lowercaseString().substr(0, 8)), std::string::npos) << out;
  EXPECT_EQ(listed(), out);
  EXPECT_EQ(test::readText(index()).find(reports[2].id.lowercaseString()), std::string::npos);
}

TEST_F(ReportIndexTest, AnIndexNotToBeTrustedIsMadeAgain) {
  const std::string right = listed();
  const std::string good = test::readText(index());
  // An entry whose file facts are the real ones but whose line says another program.
  std::string forged = good;
  for (std::size_t at = forged.find("beta"); at != std::string::npos; at = forged.find("beta")) {
    forged.replace(at, 4, "evil");
  }
  // Each forged line with an inode that is not its file's.
  std::string wrongInode;
  for (std::size_t start = 0; start < forged.size();) {
    const std::size_t end = forged.find('\n', start) + 1;
    std::string line = forged.substr(start, end - start);
    if (line.find("evil") != std::string::npos) {
      const std::size_t inode = line.find('\t') + 1;
      line.replace(inode, line.find('\t', inode) - inode, "1");
    }
    wrongInode += line;
    start = end;
  }
  const std::vector<std::string> hostile = {
      "garbage\n",
      good.substr(0, good.size() / 2),
      good + std::string(1 << 20, 'x') + "\n",
      "talvenor-list-index 99" + good.substr(good.find(' ', 21)),
      wrongInode,
  };
  for (const std::string& text : hostile) {
    fs::remove(index());
    test::writeText(index(), text);
    fs::permissions(index(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(listed(), right);
    EXPECT_EQ(test::readText(index()), good) << "the index is made again";
  }
  // A FIFO or a symbolic link in its place is neither read nor followed.
  fs::remove(index());
  ASSERT_EQ(::mkfifo(index().c_str(), 0600), 0);
  EXPECT_EQ(listed(), right);
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(index())));
  fs::remove(index());
  test::writeText(temporary_.path() / "elsewhere", forged);
  fs::create_symlink(temporary_.path() / "elsewhere", index());
  EXPECT_EQ(listed(), right);
  EXPECT_EQ(test::readText(temporary_.path() / "elsewhere"), forged);
  // A folder that may not be written lists all the same.
  fs::remove(index());
  fs::permissions(folder(), fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_EQ(talvenor({"list"}).out, right);
  fs::permissions(folder(), fs::perms::owner_all);
}

}  // namespace
}  // namespace talvenor
