#include "talvenor/report_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "other_users.h"
#include "scoped_environment.h"
#include "talvenor/foundation/file_operations.h"
#include "talvenor/report_json.h"
#include "temp_directory.h"

namespace talvenor {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The capture time decides the place in a listing, and the id is random. The elapsed time 1.5 and
// the codes {1, 0x10} also matter as text: the test on oversized numbers searches the encoding for
// 1.5 and [1,16], so changing them here breaks it.
TalvenorReport makeReport(std::int64_t capturedAtSeconds, std::string osVersion = "14.2") {
  TalvenorReport::App app;
  app.bundleID = "com.example.app";
  app.osVersion = std::move(osVersion);
  TalvenorReport::Reason reason;
  reason.exception = 1;
  reason.codes = {1, 0x10};
  reason.exceptionName = "EXC_BAD_ACCESS";
  reason.signalName = "SIGSEGV";
  return TalvenorReport(
      UUID::random(), TalvenorReport::Timestamp(std::chrono::seconds(capturedAtSeconds)),
      std::move(app), std::move(reason), {}, {}, {}, std::nullopt, 1.5, std::nullopt);
}

// Keeps the order of the reports, so that comparing ids also checks the sorting.
std::vector<UUID> idsOf(const std::vector<TalvenorReport>& reports) {
  std::vector<UUID> ids;
  for (const TalvenorReport& report : reports) {
    ids.push_back(report.id);
  }
  return ids;
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string contentsOf(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream contents;
  contents << file.rdbuf();
  return contents.str();
}

// Replaces an existing file, and the parent directory must already exist. The stream is a
// temporary, so the bytes are flushed and the file closed before this returns. A failure to write
// goes unreported.
void put(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

using test::namesIn;

class ReportStoreTest : public ::testing::Test {
 protected:
  test::TemporaryDirectory temporary_;
  const fs::path& root() const { return temporary_.path(); }
};

TEST_F(ReportStoreTest, FirstWriteCreatesTheDirectoryAndLeavesOnlyTheReport) {
  // None of the three nested directories exists yet, so the write has to create the parents as
  // well.
  const TalvenorReportStore store(root() / "group" / "Library" / "Crashes");
  const TalvenorReport report = makeReport(100);
  store.write(report);

  EXPECT_THAT(namesIn(store.directory()), ElementsAre(report.id.lowercaseString() + ".json"));
  EXPECT_EQ(contentsOf(store.url(report.id)), encodeReport(report));
  EXPECT_THAT(idsOf(store.reports()), ElementsAre(report.id));
}

TEST_F(ReportStoreTest, WritingTheSameReportAgainKeepsOneFileWithTheNewEncoding) {
  const TalvenorReportStore store(root());
  TalvenorReport report = makeReport(100);
  store.write(report);
  // The id stays the same, so the second write targets the same file name and must replace the
  // first encoding.
  report.app.osVersion = "15.0 (changed)";
  store.write(report);

  EXPECT_THAT(namesIn(root()), ElementsAre(report.id.lowercaseString() + ".json"));
  EXPECT_EQ(contentsOf(store.url(report.id)), encodeReport(report));
  const auto reports = store.reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].app.osVersion, "15.0 (changed)");
}

TEST_F(ReportStoreTest, MissingDirectoryHoldsNoReports) {
  EXPECT_TRUE(TalvenorReportStore(root() / "missing").reports().empty());
  // A regular file at the directory's path also counts as holding no reports, and listing it must
  // not throw.
  put(root() / "file", "");
  EXPECT_TRUE(TalvenorReportStore(root() / "file").reports().empty());
}

TEST_F(ReportStoreTest, ListsOnlyDecodableJsonFilesEarliestFirst) {
  const TalvenorReportStore store(root());
  const TalvenorReport later = makeReport(300);
  const TalvenorReport earlier = makeReport(100);
  // Written latest first, so the expected order can come only from the capture times and not from
  // the order of writing.
  store.write(later);
  store.write(earlier);

  put(root() / "invalid.json", "{\"formatVersion\": 1,");
  // The content is a whole, decodable report, so only the file's name can keep it out of the
  // listing. The same holds for the upper-case extension below, which shows that the match is
  // case-sensitive.
  const TalvenorReport partial = makeReport(50);
  put(root() / (partial.id.lowercaseString() + ".json.partial"), encodeReport(partial));
  const TalvenorReport upperCase = makeReport(60);
  put(root() / (upperCase.id.lowercaseString() + ".JSON"), encodeReport(upperCase));
  // A directory may carry the right extension too, and must be passed over without an error.
  fs::create_directories(root() / "folder.json" / "inner");
  fs::create_directory(root() / "folder");
  // None may hold up the listing: a sparse file claims more than any memory holds.
  ASSERT_EQ(::mkfifo((root() / "pipe.json").c_str(), 0600), 0);
  // Reading through this link would never reach an end, so the name alone is not enough to decide
  // that a file can be read.
  fs::create_symlink("/dev/zero", root() / "zero.json");
  put(root() / "huge.json", "{");
  // The size becomes 2^40 bytes, one tebibyte, with almost no disk space used.
  fs::resize_file(root() / "huge.json", std::uintmax_t{1} << 40);

  EXPECT_THAT(idsOf(store.reports()), ElementsAre(earlier.id, later.id));
}

// A number beyond 64 bits or past the double range where any number is allowed keeps the
// report in the listing; in an integer field it still makes the file undecodable.
TEST_F(ReportStoreTest, ListsReportsHoldingNumbersBeyondWhatTheyStore) {
  const TalvenorReportStore store(root());
  const auto withText = [](const TalvenorReport& report, const std::string& from,
                           const std::string& to) {
    std::string document = encodeReport(report);
    const std::size_t at = document.find(from);
    // An ASSERT cannot be used here, since it returns without a value and the lambda returns a
    // string. If the text is missing, the replace below throws out_of_range, as npos lies past the
    // end.
    EXPECT_NE(at, std::string::npos);
    return document.replace(at, from.size(), to);
  };
  // 18446744073709551616 is 2^64, one more than an unsigned 64-bit integer can hold, and -1e400
  // lies beyond the double range. The first lands in a floating-point field and the second under
  // an added key, so the report must still be listed.
  const TalvenorReport big = makeReport(100);
  put(store.url(big.id), withText(big, "\"elapsedMilliseconds\":1.5",
                                  "\"elapsedMilliseconds\":18446744073709551616,\"x\":[-1e400]"));
  // Here the same 2^64 replaces the first code, an integer field, so the whole file drops out of
  // the listing.
  const TalvenorReport badCode = makeReport(200);
  put(store.url(badCode.id), withText(badCode, "[1,16]", "[18446744073709551616,16]"));

  const auto reports = store.reports();
  ASSERT_THAT(idsOf(reports), ElementsAre(big.id));
  // Exact equality is right because a power of two has an exact double value.
  EXPECT_EQ(reports[0].elapsedMilliseconds, 18446744073709551616.0);
}

TEST_F(ReportStoreTest, ReportsCapturedAtTheSameTimeKeepTheListingOrder) {
  const TalvenorReportStore store(root());
  std::vector<TalvenorReport> written;
  for (int index = 0; index < 6; ++index) {
    written.push_back(makeReport(200));
    store.write(written.back());
  }
  const TalvenorReport first = makeReport(100);
  store.write(first);

  // The report captured at 100 comes first although it was written last. The six captured at 200
  // tie, and must follow in the order the directory listing gives them.
  std::vector<UUID> expected{first.id};
  // Taken after the last write, so the store later reads an unchanged directory. The ids are
  // random, so the order of writing says nothing about the order of the names.
  const auto listing = files::listDirectory(root());
  ASSERT_TRUE(listing);
  for (const fs::path& entry : listing.value()) {
    const auto id = UUID::parse(entry.stem().native());
    ASSERT_TRUE(id);
    if (*id != first.id) {
      expected.push_back(*id);
    }
  }
  EXPECT_EQ(idsOf(store.reports()), expected);
}

TEST_F(ReportStoreTest, RemoveDeletesTheReportAndIgnoresAMissingOne) {
  const TalvenorReportStore store(root());
  const TalvenorReport kept = makeReport(100);
  const TalvenorReport removed = makeReport(200);
  store.write(kept);
  store.write(removed);

  store.remove(removed);
  EXPECT_THAT(idsOf(store.reports()), ElementsAre(kept.id));
  // Removing a second time, or from a directory that does not exist, must neither throw nor
  // disturb the remaining report.
  store.remove(removed);
  TalvenorReportStore(root() / "missing").remove(kept);
  EXPECT_THAT(idsOf(store.reports()), ElementsAre(kept.id));
}

TEST_F(ReportStoreTest, UrlIsTheLowerCaseIdWithTheJsonExtension) {
  const TalvenorReportStore store(root() / "reports");
  // The id is given in upper case, so the test fails if the input's spelling reaches the file
  // name.
  const auto id = UUID::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
  ASSERT_TRUE(id);
  EXPECT_EQ(store.url(*id), root() / "reports" / "e621e1f8-c36c-495a-93fc-0c247a3e6e5f.json");
}

// Each case puts something in the way of one step of the write, over an older copy of
// the report where the directory allows one.
TEST_F(ReportStoreTest, FailedWritesThrowReadableErrorsAndKeepTheOldReport) {
  const TalvenorReport report = makeReport(100);
  const std::string name = report.id.lowercaseString() + ".json";
  const struct {
    const char* label;
    fs::path directory;
    std::string message;
  } cases[] = {
      {"file in place of the directory", root() / "file",
       "Could not create the report directory " + (root() / "file").native() + ": File exists"},
      {"file in place of a parent", root() / "file" / "reports",
       "Could not create the report directory " + (root() / "file" / "reports").native() +
           ": Not a directory"},
      {"directory in place of the partial file", root() / "partial",
       "Could not write the report file " + (root() / "partial" / name).native() +
           ".partial: Is a directory"},
      {"directory in place of the report", root() / "final",
       "Could not move the report file " + (root() / "final" / name).native() + ".partial to " +
           (root() / "final" / name).native() + ": Is a directory"},
  };
  put(root() / "file", "x");
  // The inner directory keeps the obstacle from being empty, so a plain remove or rename cannot
  // clear it away. The same is done for the report's own name below.
  fs::create_directories(root() / "partial" / (name + ".partial") / "inside");
  fs::create_directories(root() / "final" / name / "inside");
  const std::string older = "older report";
  // Only this case can have an older copy: in the "final" case the report's name is already taken
  // by a directory.
  put(root() / "partial" / name, older);

  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.label);
    const TalvenorReportStore store(testCase.directory);
    try {
      store.write(report);
      // Records the failure without ending the test, so the remaining cases still run.
      ADD_FAILURE() << "write succeeded";
    } catch (const ReportStoreError& error) {
      EXPECT_EQ(error.what(), testCase.message);
    }
  }
  EXPECT_EQ(contentsOf(root() / "file"), "x");
  EXPECT_EQ(contentsOf(root() / "partial" / name), older);
  EXPECT_THAT(namesIn(root() / "partial"), ElementsAre(name, name + ".partial"));
  EXPECT_TRUE(fs::is_directory(root() / "final" / name / "inside"));
  // The partial file of a failed move stays behind, never listed as a report.
  EXPECT_THAT(namesIn(root() / "final"), ElementsAre(name, name + ".partial"));
  // What is left is a directory with the report's name and a partial file, and neither counts as a
  // report.
  EXPECT_TRUE(TalvenorReportStore(root() / "final").reports().empty());
}

TEST_F(ReportStoreTest, WriteUnderAReadOnlyDirectoryThrows) {
  if (::geteuid() == 0) {
    GTEST_SKIP() << "permissions do not bind the super-user";
  }
  fs::create_directory(root() / "locked");
  // Without the write permission the directory can be searched, but "reports" cannot be created in
  // it.
  fs::permissions(root() / "locked", fs::perms::owner_read | fs::perms::owner_exec);
  const TalvenorReportStore store(root() / "locked" / "reports");
  // This check lets the test go on after a mismatch, so the permissions are still given back
  // below.
  EXPECT_THAT([&] { store.write(makeReport(100)); },
              ::testing::ThrowsMessage<ReportStoreError>(HasSubstr(": Permission denied")));
  fs::permissions(root() / "locked", fs::perms::owner_all);
  EXPECT_FALSE(fs::exists(root() / "locked" / "reports"));
}

// The writer may run with an open umask, or as root in a user's home: what it makes is
// for the owner alone, and what was there keeps the mode its owner gave it.
TEST_F(ReportStoreTest, NewFoldersAndReportsArePrivateWhateverTheUmask) {
  fs::create_directory(root() / "shared");
  fs::permissions(root() / "shared", fs::perms(0755));
  const TalvenorReportStore made(root() / "group" / "Library" / "Crashes");
  const TalvenorReportStore existing(root() / "shared");
  const TalvenorReport report = makeReport(100);
  const mode_t previous = ::umask(0);
  made.write(report);
  existing.write(report);
  ::umask(previous);

  for (const fs::path& folder :
       {root() / "group", root() / "group" / "Library", made.directory()}) {
    EXPECT_EQ(test::modeOf(folder), 0700u) << folder;
  }
  EXPECT_EQ(test::modeOf(made.url(report.id)), 0600u);
  EXPECT_EQ(test::modeOf(root() / "shared"), 0755u);
  EXPECT_EQ(test::modeOf(existing.url(report.id)), 0600u);
}

// A root writer led by another user's link or folder would write wherever that user
// points it.
TEST_F(ReportStoreTest, RefusesADirectoryThatAnotherUserCouldRedirect) {
  if (!test::runningAsRoot()) {
    GTEST_SKIP() << "giving a file to another user takes root";
  }
  constexpr uid_t stranger = 54321;
  fs::create_directory(root() / "elsewhere");
  fs::create_symlink(root() / "elsewhere", root() / "their-link");
  ASSERT_EQ(::lchown((root() / "their-link").c_str(), stranger, stranger), 0);
  fs::create_directory(root() / "theirs");
  ASSERT_EQ(::chown((root() / "theirs").c_str(), stranger, stranger), 0);
  const struct {
    fs::path directory;
    std::string reason;
  } cases[] = {
      {root() / "their-link" / "reports", "a symbolic link on the way belongs to another user"},
      {root() / "their-link", "a symbolic link on the way belongs to another user"},
      {root() / "theirs" / "reports", "a folder on the way belongs to another user"},
      {root() / "theirs", "a folder on the way belongs to another user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.directory);
    EXPECT_THAT(
        [&] { TalvenorReportStore(c.directory).write(makeReport(100)); },
        ::testing::ThrowsMessage<ReportStoreError>(::testing::StrEq(
            "Could not create the report directory " + c.directory.native() + ": " + c.reason)));
  }
  EXPECT_THAT(namesIn(root() / "elsewhere"), ::testing::IsEmpty());
  EXPECT_THAT(namesIn(root() / "theirs"), ::testing::IsEmpty());
}

TEST_F(ReportStoreTest, InAppGroupUsesTheGroupContainer) {
  test::ScopedEnvironment containers("TALVENOR_CONTAINERS", root().native());
  // A group must be a single ordinary path component; these names would stay at the base, climb
  // above it or reach deeper.
  for (const char* group : {"", ".", "..", "a/b"}) {
    SCOPED_TRACE(group);
    EXPECT_FALSE(TalvenorReportStore::inAppGroup(group, "Reports"));
  }

  const auto store = TalvenorReportStore::inAppGroup("group.com.example", "Library/Crash Reports");
  ASSERT_TRUE(store);
  EXPECT_EQ(store->directory(), root() / "group.com.example" / "Library" / "Crash Reports");
  // Finding the store creates nothing on disk; the first write makes the directories.
  EXPECT_FALSE(fs::exists(store->directory()));
  const TalvenorReport report = makeReport(100);
  store->write(report);
  EXPECT_TRUE(fs::is_regular_file(store->directory() / (report.id.lowercaseString() + ".json")));

  // The path is appended as it stands, never taken as a path of its own.
  const auto verbatim = TalvenorReportStore::inAppGroup("group.com.example", "/ Reports /");
  ASSERT_TRUE(verbatim);
  // Compared as strings, because path equality overlooks repeated separators. Joining with the
  // path operator would let the leading slash discard the base and leave only "/ Reports /".
  EXPECT_EQ(verbatim->directory().native(), root().native() + "/group.com.example/ Reports /");
}

// A relative TALVENOR_CONTAINERS names no base at all (the home directory is not used).
TEST_F(ReportStoreTest, InAppGroupIsAbsentWithoutAContainerBase) {
  test::ScopedEnvironment containers("TALVENOR_CONTAINERS", "relative/containers");
  test::ScopedEnvironment dataHome("XDG_DATA_HOME", std::nullopt);
  test::ScopedEnvironment home("HOME", std::nullopt);
  EXPECT_FALSE(TalvenorReportStore::inAppGroup("group.com.example", "Reports"));
}

}  // namespace
}  // namespace talvenor
