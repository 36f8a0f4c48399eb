#include "talvenor/foundation/file_operations.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <fstream>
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
  const fs::path cut = root() / std::string("kept\0.json", 10);
  EXPECT_EQ(listDirectory(cut).error(), std::errc::invalid_argument);
  EXPECT_EQ(readFile(cut, kLimit).error(), std::errc::invalid_argument);
  EXPECT_EQ(removeFile(cut), std::errc::invalid_argument);
  EXPECT_EQ(contentsOf(root() / "kept"), "old");
  EXPECT_THAT(namesIn(root()), ::testing::ElementsAre("kept"));
}

}  // namespace
}  // namespace talvenor::files
