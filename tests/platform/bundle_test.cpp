/*
 * Checks how a bundle directory is opened, which property list answers for it, and how an
 * executable's path leads to its bundle. The fixture's tests write property lists below a
 * temporary A.app, open it and query the Bundle. Queries read the disk when called, so a test can
 * change a property list after opening and expect the same Bundle to give the new answer.
 */
#include "talvenor/foundation/bundle.h"

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "temp_directory.h"

namespace talvenor {
namespace {

namespace fs = std::filesystem;

// Parent folders are made first because std::ofstream creates none. The stream is a temporary, so
// the file is flushed and closed before the function returns. The identifier is inserted unescaped
// and must hold no XML markup.
void putInfo(const fs::path& file, const std::string& identifier) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "<plist version=\"1.0\"><dict><key>CFBundleIdentifier</key><string>"
                      << identifier << "</string></dict></plist>";
}

class BundleTest : public ::testing::Test {
 protected:
  test::TemporaryDirectory temporary_;
  // Initialised from temporary_, so it must stay declared after it. Only the path is formed here;
  // a test creates the folder itself, directly or through putInfo().
  fs::path bundle_ = temporary_.path() / "A.app";
};

TEST_F(BundleTest, ContentsInfoPlistComesBeforeTheFlatOne) {
  putInfo(bundle_ / "Contents" / "Info.plist", "com.example.contents");
  putInfo(bundle_ / "Info.plist", "com.example.flat");
  const std::optional<Bundle> bundle = Bundle::open(bundle_);
  ASSERT_TRUE(bundle);
  EXPECT_EQ(bundle->path(), bundle_);
  EXPECT_EQ(bundle->bundleIdentifier(), "com.example.contents");

  // A Contents/Info.plist that is no property list leaves the flat one to answer.
  std::ofstream(bundle_ / "Contents" / "Info.plist") << "garbage";
  EXPECT_EQ(bundle->bundleIdentifier(), "com.example.flat");
}

TEST_F(BundleTest, FlatBundleReadsInfoPlistBesideTheExecutable) {
  putInfo(bundle_ / "Info.plist", "com.example.flat");
  const std::optional<Bundle> bundle = Bundle::open(bundle_);
  ASSERT_TRUE(bundle);
  const std::optional<InfoDictionary> info = bundle->infoDictionary();
  ASSERT_TRUE(info);
  EXPECT_EQ(textEntry(*info, "CFBundleIdentifier"), "com.example.flat");
}

TEST_F(BundleTest, IdentifierIsAbsentWithoutTextualEntry) {
  fs::create_directories(bundle_);
  const std::optional<Bundle> bundle = Bundle::open(bundle_);
  ASSERT_TRUE(bundle);
  EXPECT_EQ(bundle->infoDictionary(), std::nullopt);
  EXPECT_EQ(bundle->bundleIdentifier(), std::nullopt);

  std::ofstream(bundle_ / "Info.plist")
      << "<plist><dict><key>CFBundleIdentifier</key><integer>7</integer></dict></plist>";
  // The property list parses, so the dictionary is there; only the identifier is absent, because
  // the integer 7 is not text.
  EXPECT_TRUE(bundle->infoDictionary());
  EXPECT_EQ(bundle->bundleIdentifier(), std::nullopt);
}

TEST_F(BundleTest, OpenNeedsAnExistingDirectory) {
  EXPECT_FALSE(Bundle::open(temporary_.path() / "missing.app"));
  EXPECT_FALSE(Bundle::open(""));
  std::ofstream(temporary_.path() / "file") << "x";
  EXPECT_FALSE(Bundle::open(temporary_.path() / "file"));
}

TEST(BundleDirectoryTest, ExecutableMapsToItsBundleDirectory) {
  const struct {
    const char* executable;
    const char* bundle;
  } cases[] = {
      {"/Applications/A.app/Contents/MacOS/A", "/Applications/A.app"},
      {"/X/B.app/B", "/X/B.app"},
      {"/usr/bin/tool", "/usr/bin"},
      {"/Contents/MacOS/A", "/"},
      {"/X/Contents/Other/A", "/X/Contents/Other"},
      {"/X/MacOS/A", "/X/MacOS"},
      {"/tool", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.executable);
    // Contents/MacOS is dropped only as a pair: /X/MacOS/A keeps its folder /X/MacOS, while
    // /Contents/MacOS/A leads to the root.
    EXPECT_EQ(Bundle::directoryOfExecutable(c.executable), fs::path(c.bundle));
  }
}

TEST(BundleDirectoryTest, MainBundleHoldsTheRunningExecutable) {
  const std::optional<Bundle> bundle = Bundle::main();
  ASSERT_TRUE(bundle);
  EXPECT_EQ(bundle->path(), fs::read_symlink("/proc/self/exe").parent_path());
}

}  // namespace
}  // namespace talvenor
