/*
 * Runs the file helpers against real files, directories, links, pipes and devices, with a new
 * temporary directory for each test. Helpers that only act return an error that is false on
 * success, so EXPECT_FALSE means the call worked; readFile and listDirectory return a result that
 * is true on success and otherwise holds the error. Most tests make a state with put or
 * std::filesystem, call one helper, then check both the outcome and what is left on disk. Listing
 * the directory afterwards is what reveals a stray temporary file or a wrongly created entry.
 */
#include "talvenor/foundation/file_operations.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "temp_directory.h"

namespace talvenor::files {
namespace {

namespace fs = std::filesystem;
using ::testing::UnorderedElementsAre;

// The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
// before the caller's next step reads it. An existing file is truncated first.
void put(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Far above anything the tests write.
constexpr std::size_t kLimit = std::size_t{1} << 30;

// Uses EXPECT because ASSERT cannot return from a function that yields a value. A failed read is
// recorded as a test failure, so the empty string returned then cannot pass for an empty file.
std::string contentsOf(const fs::path& path) {
  auto contents = readFile(path, kLimit);
  EXPECT_TRUE(contents) << path << ": " << contents.error().message();
  return contents ? contents.value() : std::string();
}

using test::namesIn;

class FileOperationsTest : public ::testing::Test {
 protected:
  test::TemporaryDirectory temporary_;
  const fs::path& root() const { return temporary_.path(); }
};

TEST_F(FileOperationsTest, CreateDirectoriesMakesMissingParentsAndAcceptsExistingOnes) {
  const fs::path nested = root() / "a" / "b" / "c";
  EXPECT_FALSE(createDirectories(nested));
  EXPECT_TRUE(fs::is_directory(nested));
  EXPECT_FALSE(createDirectories(nested));
  // The trailing slash gives the path an empty last component, which must neither fail nor keep
  // "d" from being made.
  EXPECT_FALSE(createDirectories(root() / "a" / "b" / "d/"));
  EXPECT_TRUE(fs::is_directory(root() / "a" / "b" / "d"));

  // A link that leads to a directory counts as an existing directory.
  fs::create_directory_symlink(nested, root() / "link");
  EXPECT_FALSE(createDirectories(root() / "link"));
}

TEST_F(FileOperationsTest, CreateDirectoriesRefusesAFileInTheWay) {
  put(root() / "file", "x");
  EXPECT_EQ(createDirectories(root() / "file"), std::errc::file_exists);
  // The error tells the two obstacles apart: a file at the path itself is file_exists, a file in
  // place of a parent is not_a_directory.
  EXPECT_EQ(createDirectories(root() / "file" / "sub"), std::errc::not_a_directory);
  EXPECT_EQ(contentsOf(root() / "file"), "x");
}

TEST_F(FileOperationsTest, WriteAtomicallyWritesWholeBytesAndReplacesAnOlderFile) {
  const fs::path target = root() / "report.json";
  // The lengths run 21, 6, 0 and 3145735 bytes. The shrinking ones would show a tail left over
  // from the older file, and the last is large and not a multiple of a block size.
  const std::string large(3 * 1024 * 1024 + 7, 'z');
  for (const std::string& bytes :
       {std::string("first, longer content"), std::string("second"), std::string(), large}) {
    SCOPED_TRACE(bytes.size());
    ASSERT_FALSE(writeAtomically(target, bytes));
    EXPECT_EQ(contentsOf(target), bytes);
    EXPECT_THAT(namesIn(root()), ::testing::ElementsAre("report.json"));
  }
}

TEST_F(FileOperationsTest, FailedWriteLeavesTheTargetAsItWasAndNoTemporaryFile) {
  // A non-empty directory cannot be renamed over, so the failure comes after the bytes
  // are written: the temporary file must be cleaned up.
  const fs::path target = root() / "occupied";
  fs::create_directories(target / "inside");
  EXPECT_EQ(writeAtomically(target, "bytes"), std::errc::is_a_directory);
  EXPECT_THAT(namesIn(root()), ::testing::ElementsAre("occupied"));
  EXPECT_THAT(namesIn(target), ::testing::ElementsAre("inside"));

  // A missing parent is reported, not created.
  EXPECT_EQ(writeAtomically(root() / "missing" / "file", "bytes"),
            std::errc::no_such_file_or_directory);
  // The trailing slash names a directory, so the write is refused even though nothing called "dir"
  // exists.
  EXPECT_EQ(writeAtomically(root() / "dir/", "bytes"), std::errc::is_a_directory);
  EXPECT_THAT(namesIn(root()), ::testing::ElementsAre("occupied"));
}

// Pieces are written in order; a producer that throws leaves the older file and no
// temporary file behind.
TEST_F(FileOperationsTest, WriteAtomicallyTakesThePiecesInOrderAndNothingWhenTheyFail) {
  const fs::path target = root() / "report.json";
  // This overload hands the producer a function to call once per piece. An empty piece adds
  // nothing and does not end the output, so the file holds 6 + 100000 bytes.
  ASSERT_FALSE(writeAtomically(target, [](const WritePiece& write) {
    write("first ");
    write("");
    write(std::string(100000, 'x'));
  }));
  EXPECT_EQ(contentsOf(target), "first " + std::string(100000, 'x'));

  // The producer's exception reaches the caller as it is, not turned into an error value, and the
  // piece already written must not show in the target.
  EXPECT_THROW(writeAtomically(target,
                               [](const WritePiece& write) {
                                 write("half of it");
                                 throw std::runtime_error("no more");
                               }),
               std::runtime_error);
  EXPECT_EQ(contentsOf(target), "first " + std::string(100000, 'x'));
  EXPECT_THAT(namesIn(root()), ::testing::ElementsAre("report.json"));
}

TEST_F(FileOperationsTest, ReplaceMovesOverAMissingOrAnExistingTarget) {
  put(root() / "one", "1");
  EXPECT_FALSE(replace(root() / "one", root() / "target"));
  EXPECT_EQ(contentsOf(root() / "target"), "1");

  put(root() / "two", "2");
  EXPECT_FALSE(replace(root() / "two", root() / "target"));
  EXPECT_EQ(contentsOf(root() / "target"), "2");
  EXPECT_THAT(namesIn(root()), ::testing::ElementsAre("target"));

  // A missing source must fail without disturbing the target that is already there.
  EXPECT_EQ(replace(root() / "gone", root() / "target"), std::errc::no_such_file_or_directory);
  EXPECT_EQ(contentsOf(root() / "target"), "2");
}

TEST_F(FileOperationsTest, ListDirectoryIncludesHiddenEntriesAndReportsFailures) {
  put(root() / ".hidden", "");
  put(root() / "visible.json", "");
  fs::create_directory(root() / "sub");
  put(root() / "sub" / "deeper", "");

  const auto listing = listDirectory(root());
  ASSERT_TRUE(listing);
  // The entries are full paths in no promised order, and "deeper" is absent because the listing
  // does not descend into "sub".
  EXPECT_THAT(listing.value(),
              UnorderedElementsAre(root() / ".hidden", root() / "visible.json", root() / "sub"));

  EXPECT_EQ(listDirectory(root() / "missing").error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(listDirectory(root() / "visible.json").error(), std::errc::not_a_directory);
}

TEST_F(FileOperationsTest, ReadFileLeavesPaddingAfterTheWholeContents) {
  for (const std::string& bytes : {std::string(), std::string("{}"), std::string(100000, 'q')}) {
    SCOPED_TRACE(bytes.size());
    put(root() / "file", bytes);
    const auto contents = readFile(root() / "file", kLimit);
    ASSERT_TRUE(contents);
    EXPECT_EQ(contents.value(), bytes);
    // The padding is spare capacity beyond the size, never part of the contents, and is required
    // even for an empty file.
    EXPECT_GE(contents.value().capacity(), bytes.size() + readPadding);
  }
}

TEST_F(FileOperationsTest, ReadFileRefusesWhatIsNotARegularFile) {
  EXPECT_EQ(readFile(root() / "missing", kLimit).error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(readFile(root(), kLimit).error(), std::errc::is_a_directory);
  // Opening a pipe with no writer would otherwise wait for ever.
  ASSERT_EQ(::mkfifo((root() / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(readFile(root() / "pipe", kLimit).error(), std::errc::invalid_argument);
  // This device never reports an end, so reading it could only stop at the limit with
  // file_too_large. Expecting invalid_argument shows that it is refused for its kind instead.
  EXPECT_EQ(readFile("/dev/zero", kLimit).error(), std::errc::invalid_argument);
}

TEST_F(FileOperationsTest, ReadFileHoldsNoMoreThanItsLimitWhateverTheSizeSays) {
  put(root() / "file", "0123456789");
  // A sparse file claims more than any memory holds.
  put(root() / "sparse", "{");
  // The size becomes 1 TiB, 1024 times kLimit, though only one byte was written. The read must be
  // refused without first reserving that much.
  fs::resize_file(root() / "sparse", std::uintmax_t{1} << 40);
  // The limit is inclusive: ten bytes pass with a limit of 10 and fail with 9. Files under /proc
  // report size 0, so the reader has to go on to the real end while still counting against the
  // limit.
  const struct {
    const char* name;
    fs::path path;
    std::size_t limit;
    bool read;
  } cases[] = {
      {"at the limit", root() / "file", 10, true},
      {"one byte over", root() / "file", 9, false},
      {"sparse", root() / "sparse", kLimit, false},
      // A size of 0 with more behind it, like a file that grew after it was measured.
      {"more than its size", "/proc/self/maps", 1 << 20, true},
      {"more than its size and the limit", "/proc/self/maps", 16, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto contents = readFile(c.path, c.limit);
    EXPECT_EQ(contents.ok(), c.read);
    if (!c.read) {
      EXPECT_EQ(contents.error(), std::errc::file_too_large);
    }
    if (contents) {
      EXPECT_GT(contents.value().size(), 0u);
      EXPECT_LE(contents.value().size(), c.limit);
      EXPECT_GE(contents.value().capacity(), contents.value().size() + readPadding);
    }
  }
}

TEST_F(FileOperationsTest, RemoveFileRemovesFilesOnly) {
  put(root() / "file", "x");
  EXPECT_FALSE(removeFile(root() / "file"));
  EXPECT_FALSE(fs::exists(root() / "file"));
  EXPECT_EQ(removeFile(root() / "file"), std::errc::no_such_file_or_directory);
  fs::create_directory(root() / "dir");
  // The directory is empty, which std::filesystem::remove would delete; here it has to survive.
  // Which error comes back is left open.
  EXPECT_TRUE(removeFile(root() / "dir"));
  EXPECT_TRUE(fs::is_directory(root() / "dir"));
}

TEST_F(FileOperationsTest, PathsWithNulAreRefusedRatherThanCut) {
  put(root() / "kept", "old");
  // The explicit length of 10 keeps the NUL and what follows it; without it the string would end
  // at "kept". A system call given this path would also stop there and act on the existing file,
  // so writing or removing would destroy "old".
  const fs::path cut = root() / std::string("kept\0.json", 10);
  EXPECT_EQ(createDirectories(cut / "sub"), std::errc::invalid_argument);
  EXPECT_EQ(writeAtomically(cut, "new"), std::errc::invalid_argument);
  EXPECT_EQ(replace(cut, root() / "other"), std::errc::invalid_argument);
  // Source and target are each checked, hence one call with the NUL on either side.
  EXPECT_EQ(replace(root() / "kept", cut), std::errc::invalid_argument);
  EXPECT_EQ(listDirectory(cut).error(), std::errc::invalid_argument);
  EXPECT_EQ(readFile(cut, kLimit).error(), std::errc::invalid_argument);
  EXPECT_EQ(removeFile(cut), std::errc::invalid_argument);
  EXPECT_EQ(contentsOf(root() / "kept"), "old");
  EXPECT_THAT(namesIn(root()), ::testing::ElementsAre("kept"));
}

}  // namespace
}  // namespace talvenor::files
