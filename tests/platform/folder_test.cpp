#include "talvenor/foundation/folder.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "other_users.h"
#include "temp_directory.h"

namespace talvenor::files {
namespace {

namespace fs = std::filesystem;
using test::modeOf;
using test::namesIn;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Owners no account on the machine has.
constexpr uid_t kStranger = 54321;
constexpr uid_t kOtherStranger = 54322;

void put(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string contentsOf(const fs::path& path) {
  auto contents = readFile(path, 1 << 30);
  EXPECT_TRUE(contents) << path << ": " << contents.error().message();
  return contents ? contents.value() : std::string();
}

// Whether the open folder is the one at `path`.
bool isFolderAt(const Folder& folder, const fs::path& path) {
  struct stat opened {};
  struct stat expected {};
  return ::fstat(folder.descriptor(), &opened) == 0 && ::stat(path.c_str(), &expected) == 0 &&
         opened.st_dev == expected.st_dev && opened.st_ino == expected.st_ino;
}

class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(previous_); }

 private:
  mode_t previous_;
};

// Runs `body` in a forked child that has become `uid` for good, and returns what it
// returned, or why it could not.
std::string asUser(uid_t uid, const std::function<std::string()>& body) {
  int channel[2];
  if (::pipe(channel) != 0) {
    return std::string("pipe: ") + std::strerror(errno);
  }
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(channel[0]);
    const std::string answer =
        test::becomeUser(uid, uid) ? body() : std::string("cannot become ") + std::to_string(uid);
    const ssize_t written = ::write(channel[1], answer.data(), answer.size());
    ::_exit(written == static_cast<ssize_t>(answer.size()) ? 0 : 1);
  }
  ::close(channel[1]);
  std::string answer;
  char buffer[512];
  for (ssize_t count; (count = ::read(channel[0], buffer, sizeof buffer)) > 0;) {
    answer.append(buffer, static_cast<std::size_t>(count));
  }
  ::close(channel[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return answer;
}

class FolderTest : public ::testing::Test {
 protected:
  test::TemporaryDirectory temporary_;
  const fs::path& root() const { return temporary_.path(); }
};

TEST_F(FolderTest, OpenWithCreateMakesMissingFoldersAndAcceptsExistingOnes) {
  const fs::path nested = root() / "a" / "b" / "c";
  for (int time = 0; time < 2; ++time) {
    auto folder = Folder::open(nested, {.create = true});
    ASSERT_TRUE(folder) << folder.error().message();
    EXPECT_TRUE(isFolderAt(folder.value(), nested));
  }
  auto slashed = Folder::open(root() / "a" / "b" / "d/", {.create = true});
  ASSERT_TRUE(slashed) << slashed.error().message();
  EXPECT_TRUE(isFolderAt(slashed.value(), root() / "a" / "b" / "d"));

  fs::create_directory_symlink(nested, root() / "link");
  auto linked = Folder::open(root() / "link", {.create = true});
  ASSERT_TRUE(linked) << linked.error().message();
  ASSERT_FALSE(linked.value().writeAtomically("file", "through the link"));
  EXPECT_EQ(contentsOf(nested / "file"), "through the link");

  // A relative path starts at the working directory.
  const fs::path before = fs::current_path();
  fs::current_path(root());
  auto relative = Folder::open("a/b/e", {.create = true});
  fs::current_path(before);
  ASSERT_TRUE(relative) << relative.error().message();
  EXPECT_TRUE(isFolderAt(relative.value(), root() / "a" / "b" / "e"));
}

TEST_F(FolderTest, OpenRefusesAFileInTheWayAndMakesNothingWithoutCreate) {
  put(root() / "file", "x");
  EXPECT_EQ(Folder::open(root() / "file", {.create = true}).error(), std::errc::file_exists);
  EXPECT_EQ(Folder::open(root() / "file").error(), std::errc::not_a_directory);
  EXPECT_EQ(Folder::open(root() / "file" / "sub", {.create = true}).error(),
            std::errc::not_a_directory);
  EXPECT_EQ(Folder::open(root() / "missing" / "sub").error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(contentsOf(root() / "file"), "x");
  EXPECT_THAT(namesIn(root()), ElementsAre("file"));
}

TEST_F(FolderTest, WriteAtomicallyWritesWholeBytesAndReplacesAnOlderFile) {
  auto folder = Folder::open(root());
  ASSERT_TRUE(folder);
  const std::string large(3 * 1024 * 1024 + 7, 'z');
  for (const std::string& bytes :
       {std::string("first, longer content"), std::string("second"), std::string(), large}) {
    SCOPED_TRACE(bytes.size());
    ASSERT_FALSE(folder.value().writeAtomically("report.json", bytes));
    EXPECT_EQ(contentsOf(root() / "report.json"), bytes);
    EXPECT_THAT(namesIn(root()), ElementsAre("report.json"));
  }
}

TEST_F(FolderTest, FailedWriteLeavesTheTargetAsItWasAndNoTemporaryFile) {
  // A non-empty folder cannot be renamed over, so the failure comes after the bytes are
  // written: the temporary file must be cleaned up.
  fs::create_directories(root() / "occupied" / "inside");
  auto folder = Folder::open(root());
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder.value().writeAtomically("occupied", "bytes"), std::errc::is_a_directory);
  EXPECT_THAT(namesIn(root()), ElementsAre("occupied"));
  EXPECT_THAT(namesIn(root() / "occupied"), ElementsAre("inside"));
}

// Pieces are written in order; a producer that throws leaves the older file and no
// temporary file behind.
TEST_F(FolderTest, WriteAtomicallyTakesThePiecesInOrderAndNothingWhenTheyFail) {
  auto folder = Folder::open(root());
  ASSERT_TRUE(folder);
  ASSERT_FALSE(folder.value().writeAtomically("report.json", [](const WritePiece& write) {
    write("first ");
    write("");
    write(std::string(100000, 'x'));
  }));
  EXPECT_EQ(contentsOf(root() / "report.json"), "first " + std::string(100000, 'x'));

  EXPECT_THROW(folder.value().writeAtomically("report.json",
                                              [](const WritePiece& write) {
                                                write("half of it");
                                                throw std::runtime_error("no more");
                                              }),
               std::runtime_error);
  EXPECT_EQ(contentsOf(root() / "report.json"), "first " + std::string(100000, 'x'));
  EXPECT_THAT(namesIn(root()), ElementsAre("report.json"));
}

TEST_F(FolderTest, RenameMovesOverAMissingOrAnExistingEntry) {
  auto folder = Folder::open(root());
  ASSERT_TRUE(folder);
  put(root() / "one", "1");
  EXPECT_FALSE(folder.value().rename("one", "target"));
  EXPECT_EQ(contentsOf(root() / "target"), "1");

  put(root() / "two", "2");
  EXPECT_FALSE(folder.value().rename("two", "target"));
  EXPECT_EQ(contentsOf(root() / "target"), "2");
  EXPECT_THAT(namesIn(root()), ElementsAre("target"));

  EXPECT_EQ(folder.value().rename("gone", "target"), std::errc::no_such_file_or_directory);
  EXPECT_EQ(contentsOf(root() / "target"), "2");
}

// Without O_EXCL and O_NOFOLLOW, an entry planted under the name would be written
// through.
TEST_F(FolderTest, CreateFileMakesOnlyANewFileOfExactlyItsMode) {
  const ScopedUmask umask(077);
  fs::create_directory(root() / "elsewhere");
  fs::create_symlink(root() / "elsewhere" / "planted", root() / "link");
  put(root() / "taken", "old");
  auto folder = Folder::open(root());
  ASSERT_TRUE(folder);

  auto created = folder.value().createFile("new", 0640);
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(::write(created.value(), "abc", 3), 3);
  ::close(created.value());
  EXPECT_EQ(contentsOf(root() / "new"), "abc");
  EXPECT_EQ(modeOf(root() / "new"), 0640u);

  for (const char* name : {"new", "link", "taken"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(folder.value().createFile(name, 0600).error(), std::errc::file_exists);
  }
  EXPECT_THAT(namesIn(root() / "elsewhere"), IsEmpty());
  EXPECT_EQ(contentsOf(root() / "taken"), "old");

  EXPECT_FALSE(folder.value().removeFile("new"));
  EXPECT_EQ(folder.value().removeFile("new"), std::errc::no_such_file_or_directory);
  EXPECT_TRUE(folder.value().removeFile("elsewhere"));
  EXPECT_TRUE(fs::is_directory(root() / "elsewhere"));
}

TEST_F(FolderTest, NamesThatAreNoSingleEntryAreRefused) {
  put(root() / "kept", "old");
  fs::create_directory(root() / "sub");
  auto folder = Folder::open(root());
  ASSERT_TRUE(folder);
  const Folder& kept = folder.value();
  for (const std::string& name :
       {std::string(), std::string("."), std::string(".."), std::string("sub/file"),
        std::string("../kept"), std::string("kept\0.json", 10)}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(kept.writeAtomically(name, "new"), std::errc::invalid_argument);
    EXPECT_EQ(kept.rename(name, "other"), std::errc::invalid_argument);
    EXPECT_EQ(kept.rename("kept", name), std::errc::invalid_argument);
    EXPECT_EQ(kept.createFile(name, 0600).error(), std::errc::invalid_argument);
    EXPECT_EQ(kept.removeFile(name), std::errc::invalid_argument);
  }
  // c_str() would cut the path at the NUL and open another folder.
  EXPECT_EQ(Folder::open(root() / std::string("sub\0/x", 6), {.create = true}).error(),
            std::errc::invalid_argument);
  EXPECT_EQ(contentsOf(root() / "kept"), "old");
  EXPECT_THAT(namesIn(root()), ElementsAre("kept", "sub"));
  EXPECT_THAT(namesIn(root() / "sub"), IsEmpty());
}

TEST_F(FolderTest, NewFoldersAndFilesArePrivateWhateverTheUmaskAndOldFoldersKeepTheirMode) {
  fs::create_directory(root() / "open");
  ::chmod((root() / "open").c_str(), 0755);
  for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{0777}}) {
    SCOPED_TRACE("umask " + std::to_string(mask));
    const fs::path top = root() / ("u" + std::to_string(mask));
    Result<Folder> folder = std::error_code();
    {
      const ScopedUmask umask(mask);
      folder = Folder::open(top / "a" / "b", {.create = true});
      ASSERT_TRUE(folder) << folder.error().message();
      ASSERT_FALSE(folder.value().writeAtomically("atomic", "x"));
      auto created = folder.value().createFile("created", 0600);
      ASSERT_TRUE(created) << created.error().message();
      ::close(created.value());

      auto existing = Folder::open(root() / "open", {.create = true});
      ASSERT_TRUE(existing) << existing.error().message();
      ASSERT_FALSE(existing.value().writeAtomically("atomic" + std::to_string(mask), "x"));
    }
    for (const fs::path& made : {top, top / "a", top / "a" / "b"}) {
      EXPECT_EQ(modeOf(made), 0700u) << made;
    }
    EXPECT_EQ(modeOf(top / "a" / "b" / "atomic"), 0600u);
    EXPECT_EQ(modeOf(top / "a" / "b" / "created"), 0600u);
    EXPECT_EQ(modeOf(root() / "open"), 0755u);
    EXPECT_EQ(modeOf(root() / "open" / ("atomic" + std::to_string(mask))), 0600u);
  }
}

TEST_F(FolderTest, OwnLinksAreFollowedFromWhereTheyStand) {
  fs::create_directories(root() / "real" / "deeper");
  const fs::path links = root() / "links";
  fs::create_directory(links);
  const struct {
    const char* link;  // in `links`
    std::string target;
    const char* rest;  // of the path opened, after the link
    fs::path expected;
  } cases[] = {
      {"relative", "../real", "", root() / "real"},
      {"absolute", (root() / "real").native(), "", root() / "real"},
      {"messy", ".//..//real/./deeper/../deeper/", "", root() / "real" / "deeper"},
      {"on-the-way", "../real", "deeper", root() / "real" / "deeper"},
      {"to-a-link", "relative/deeper", "", root() / "real" / "deeper"},
      {"then-up", "../real/deeper", "..", root() / "real"},
  };
  for (const auto& c : cases) {
    fs::create_symlink(c.target, links / c.link);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    auto folder = Folder::open(links / c.link / c.rest);
    ASSERT_TRUE(folder) << folder.error().message();
    EXPECT_TRUE(isFolderAt(folder.value(), c.expected));
  }
}

TEST_F(FolderTest, LinkLoopsAndChainsLongerThanTheKernelsEndInELOOP) {
  fs::create_directory(root() / "real");
  fs::create_symlink("self", root() / "self");
  fs::create_symlink("pong", root() / "ping");
  fs::create_symlink("ping", root() / "pong");
  // chain0 -> chain1 -> ... -> chain40 -> real: 41 links from chain0, 40 from chain1.
  for (int index = 0; index <= 40; ++index) {
    fs::create_symlink(index == 40 ? "real" : "chain" + std::to_string(index + 1),
                       root() / ("chain" + std::to_string(index)));
  }
  for (const char* name : {"self", "ping", "chain0"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Folder::open(root() / name, {.create = true}).error(),
              std::errc::too_many_symbolic_link_levels);
  }
  auto forty = Folder::open(root() / "chain1");
  ASSERT_TRUE(forty) << forty.error().message();
  EXPECT_TRUE(isFolderAt(forty.value(), root() / "real"));
}

TEST_F(FolderTest, ALinkInTheFoldersOwnPlaceIsRefusedWhenAsked) {
  fs::create_directories(root() / "real" / "sub");
  fs::create_symlink("real", root() / "link");
  fs::create_symlink("missing", root() / "dangling");
  const FolderOptions noLink{.create = true, .lastMayBeLink = false};
  for (const fs::path& path :
       {root() / "link", root() / "link/", root() / "link" / ".", root() / "dangling"}) {
    SCOPED_TRACE(path);
    const auto refused = Folder::open(path, noLink);
    EXPECT_EQ(refused.error(), FolderError::folderIsLink);
    EXPECT_EQ(refused.error().message(), "the folder is a symbolic link");
  }
  EXPECT_FALSE(fs::exists(root() / "missing"));
  // Links on the way are followed as ever.
  auto onTheWay = Folder::open(root() / "link" / "sub", noLink);
  ASSERT_TRUE(onTheWay) << onTheWay.error().message();
  EXPECT_TRUE(isFolderAt(onTheWay.value(), root() / "real" / "sub"));
}

TEST_F(FolderTest, FoldersAndLinksOfAnotherUserAreRefused) {
  if (!test::runningAsRoot()) {
    GTEST_SKIP() << "giving a file to another user takes root";
  }
  // What a refused walk would have written into.
  fs::create_directories(root() / "target" / "sub");
  fs::create_symlink(root() / "target", root() / "their-link");
  fs::create_directory(root() / "theirs");
  fs::create_directory(root() / "mine");
  // A link of ours that leads through theirs.
  fs::create_symlink("../their-link/sub", root() / "mine" / "through");
  ASSERT_EQ(::lchown((root() / "their-link").c_str(), kStranger, kStranger), 0);
  ASSERT_EQ(::chown((root() / "theirs").c_str(), kStranger, kStranger), 0);
  const std::string folderMessage = "a folder on the way belongs to another user";
  const std::string linkMessage = "a symbolic link on the way belongs to another user";
  const struct {
    const char* name;
    fs::path path;
    FolderError error;
  } cases[] = {
      {"their link on the way", root() / "their-link" / "sub" / "new",
       FolderError::linkOfAnotherUser},
      {"their link as the folder", root() / "their-link", FolderError::linkOfAnotherUser},
      {"their link in our link's target", root() / "mine" / "through" / "new",
       FolderError::linkOfAnotherUser},
      {"their folder on the way", root() / "theirs" / "new", FolderError::folderOfAnotherUser},
      {"their folder as the folder", root() / "theirs", FolderError::folderOfAnotherUser},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto refused = Folder::open(c.path, {.create = true});
    EXPECT_EQ(refused.error(), c.error);
    EXPECT_EQ(refused.error().message(),
              c.error == FolderError::linkOfAnotherUser ? linkMessage : folderMessage);
  }
  EXPECT_THAT(namesIn(root() / "target" / "sub"), IsEmpty());
  EXPECT_THAT(namesIn(root() / "theirs"), IsEmpty());
}

// Not root alone: whoever the process runs as, its own folders and links are followed,
// and root's.
TEST_F(FolderTest, TheEffectiveUsersOwnFoldersAndLinksAreTrusted) {
  if (!test::runningAsRoot()) {
    GTEST_SKIP() << "running as two users takes root";
  }
  ::chmod(root().c_str(), 0755);
  fs::create_directory(root() / "mine");
  fs::create_directory(root() / "theirs");
  fs::create_directory(root() / "roots");
  fs::create_symlink("mine", root() / "my-link");
  fs::create_symlink("mine", root() / "root-link");
  fs::create_symlink("mine", root() / "their-link");
  for (const char* name : {"mine", "my-link"}) {
    ASSERT_EQ(::lchown((root() / name).c_str(), kStranger, kStranger), 0);
  }
  for (const char* name : {"theirs", "their-link"}) {
    ASSERT_EQ(::lchown((root() / name).c_str(), kOtherStranger, kOtherStranger), 0);
  }
  ::chmod((root() / "theirs").c_str(), 0777);
  ::chmod((root() / "roots").c_str(), 0777);
  const std::string answer = asUser(kStranger, [this] {
    std::string lines;
    for (const char* path :
         {"mine/new", "my-link/new2", "root-link", "roots/new", "theirs/new", "their-link"}) {
      const auto folder = Folder::open(root() / path, {.create = true});
      lines += std::string(path) + ": " + (folder ? "opened" : folder.error().message()) + "\n";
    }
    return lines;
  });
  EXPECT_EQ(answer,
            "mine/new: opened\n"
            "my-link/new2: opened\n"
            "root-link: opened\n"
            "roots/new: opened\n"
            "theirs/new: a folder on the way belongs to another user\n"
            "their-link: a symbolic link on the way belongs to another user\n");
  EXPECT_THAT(namesIn(root() / "theirs"), IsEmpty());
  EXPECT_THAT(namesIn(root() / "mine"), ElementsAre("new", "new2"));
  EXPECT_EQ(modeOf(root() / "mine" / "new"), 0700u);
}

// Another process swaps a folder of the path for a link of another user's, again and
// again, while folders are opened and written: every write lands in the real folder, and
// the link's target stays empty.
TEST_F(FolderTest, SwappingAFolderOfThePathForAnotherUsersLinkNeverMovesTheWrites) {
  if (!test::runningAsRoot()) {
    GTEST_SKIP() << "giving a link to another user takes root";
  }
  fs::create_directories(root() / "a" / "b");
  fs::create_directories(root() / "outside" / "b");
  fs::create_symlink("outside", root() / "swap");
  ASSERT_EQ(::lchown((root() / "swap").c_str(), kStranger, kStranger), 0);

  const std::string a = (root() / "a").native();
  const std::string swap = (root() / "swap").native();
  std::atomic<bool> stop{false};
  std::atomic<int> swaps{0};
  std::thread swapper([&] {
    while (!stop.load()) {
      if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE) == 0) {
        ++swaps;
      }
    }
  });
  int written = 0;
  int refused = 0;
  std::vector<std::string> unexpected;
  // Long enough to have met both states of the path, and no longer.
  for (int index = 0; index < 5000 && (index < 300 || written == 0 || refused == 0); ++index) {
    auto folder = Folder::open(root() / "a" / "b", {.create = true});
    if (!folder) {
      if (folder.error() == FolderError::linkOfAnotherUser) {
        ++refused;
      } else {
        unexpected.push_back(folder.error().message());
      }
      continue;
    }
    if (std::error_code error =
            folder.value().writeAtomically("report" + std::to_string(index), "x")) {
      unexpected.push_back(error.message());
    } else {
      ++written;
    }
  }
  stop = true;
  swapper.join();
  if (swaps.load() % 2 != 0) {
    ASSERT_EQ(::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE), 0);
  }

  EXPECT_THAT(unexpected, IsEmpty());
  EXPECT_GT(written, 0);
  EXPECT_GT(refused, 0) << "the swaps never met a walk";
  EXPECT_THAT(namesIn(root() / "outside"), ElementsAre("b"));
  EXPECT_THAT(namesIn(root() / "outside" / "b"), IsEmpty());
  EXPECT_EQ(namesIn(root() / "a" / "b").size(), static_cast<std::size_t>(written));
}

}  // namespace
}  // namespace talvenor::files
