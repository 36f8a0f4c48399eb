#include "talvenor/symbolication/symbolizer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "compiled_images.h"
#include "temp_directory.h"

namespace talvenor::symbolication {
namespace {

using test::compiled::CompiledImage;
using test::compiled::findSymbol;

// Where the tests place every image in the imagined process: far from its link address,
// so that a lookup that forgets to move the address finds nothing.
constexpr std::uint64_t kBase = 0x7F1234560000;
constexpr std::uint64_t kSize = 0x100000;

// `__executable_start` is referenced so that the linker keeps it: it marks the link
// address of the file's first byte, independently of the code under test.
constexpr const char* kPlainSource =
    "extern const char __executable_start[];\n"
    "int known_function(int x) { return x * 3 + 1; }\n"
    "int main(void) { return known_function(__executable_start[0]); }\n";
constexpr std::int64_t kKnownFunctionLine = 2;

constexpr const char* kInlinedSource =
    "extern const char __executable_start[];\n"
    "volatile int sink;\n"
    "static inline __attribute__((always_inline)) void inner(int x) {\n"
    "  sink = x * 7;\n"
    "  sink = x + 11;\n"
    "}\n"
    "__attribute__((noinline)) void outer(int x) {\n"
    "  inner(x);\n"
    "  sink = __executable_start[0];\n"
    "}\n"
    "int main(void) { outer(sink); return 0; }\n";
constexpr std::int64_t kCallOfInnerLine = 8;

constexpr const char* kCxxSource =
    "extern \"C\" const char __executable_start[];\n"
    "namespace demo { int twice(int x) { return 2 * x; } }\n"
    "int main() { return demo::twice(__executable_start[0]); }\n";

// Images compiled once for the whole suite.
class SymbolizerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    directory_ = std::make_unique<test::TemporaryDirectory>();
    plain_ = test::compiled::compileElf(directory_->path(), "symbolized.c", kPlainSource, "-O0 -g",
                                        "plain");
    inlined_ = test::compiled::compileElf(directory_->path(), "inlined.c", kInlinedSource, "-O2 -g",
                                          "inlined");
    cxx_ = test::compiled::compileElf(directory_->path(), "demangled.cpp", kCxxSource, "-O0 -g",
                                      "cxx");
  }
  static void TearDownTestSuite() { directory_.reset(); }

  static Module moduleOf(const CompiledImage& image) {
    const auto start = findSymbol(image.file, "__executable_start");
    EXPECT_TRUE(start.has_value()) << "no __executable_start in " << image.file;
    return Module{image.file, kBase, kSize, start ? start->value : 0};
  }

  // The process address of a symbol of the image.
  static std::uint64_t addressOf(const Module& module, const std::string& symbol) {
    const auto found = findSymbol(module.file, symbol);
    EXPECT_TRUE(found.has_value()) << "no " << symbol << " in " << module.file;
    return found ? kBase + (found->value - module.linkAddress) : 0;
  }

  static std::unique_ptr<test::TemporaryDirectory> directory_;
  static CompiledImage plain_;
  static CompiledImage inlined_;
  static CompiledImage cxx_;
};

std::unique_ptr<test::TemporaryDirectory> SymbolizerTest::directory_;
CompiledImage SymbolizerTest::plain_;
CompiledImage SymbolizerTest::inlined_;
CompiledImage SymbolizerTest::cxx_;

TEST_F(SymbolizerTest, NamesAFunctionWithItsOffsetFileAndLine) {
  if (!plain_.skipReason.empty()) {
    GTEST_SKIP() << plain_.skipReason;
  }
  ASSERT_TRUE(plain_.failure.empty()) << plain_.failure;
  const Module module = moduleOf(plain_);
  const std::uint64_t function = addressOf(module, "known_function");
  Symbolizer symbolizer;
  const auto frames = symbolizer.symbolicate({module}, {function + 4, function});
  ASSERT_EQ(frames.size(), 2u);
  for (std::uint64_t offset : {std::uint64_t{4}, std::uint64_t{0}}) {
    SCOPED_TRACE(offset);
    const auto& list = frames[offset == 4 ? 0 : 1];
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].symbol, "known_function");
    EXPECT_EQ(list[0].symbolOffset, offset);
    EXPECT_EQ(list[0].sourceFile, (directory_->path() / "symbolized.c").string());
    EXPECT_EQ(list[0].sourceLine, kKnownFunctionLine);
    EXPECT_FALSE(list[0].isInline);
  }
}

// Answers come back in the order asked, whatever the order of addresses and modules, and
// repeated addresses get the same answer; what lies in no module or in a file that is not
// there gets an empty list.
TEST_F(SymbolizerTest, PairsAnswersWithAddressesAndLeavesUnknownOnesEmpty) {
  if (!plain_.skipReason.empty()) {
    GTEST_SKIP() << plain_.skipReason;
  }
  ASSERT_TRUE(plain_.failure.empty()) << plain_.failure;
  const Module module = moduleOf(plain_);
  const std::uint64_t function = addressOf(module, "known_function");
  const Module missing{directory_->path() / "no-such-file", kBase + 0x10000000, kSize, 0};
  const Module empty{plain_.file, kBase - 0x1000, 0, 0};  // a size of 0 holds nothing
  Symbolizer symbolizer;
  const auto frames = symbolizer.symbolicate(
      {missing, module, empty}, {function + 1, kBase - 1, missing.baseAddress + 0x40, function + 1,
                                 kBase + kSize, 0, UINT64_MAX, kBase - 0x800});
  ASSERT_EQ(frames.size(), 8u);
  for (std::size_t index : {0u, 3u}) {
    SCOPED_TRACE(index);
    ASSERT_EQ(frames[index].size(), 1u);
    EXPECT_EQ(frames[index][0].symbol, "known_function");
    EXPECT_EQ(frames[index][0].symbolOffset, 1u);
  }
  for (std::size_t index : {1u, 2u, 4u, 5u, 6u, 7u}) {
    SCOPED_TRACE(index);
    EXPECT_TRUE(frames[index].empty());
  }
}

TEST_F(SymbolizerTest, GivesInlineChainsInnermostFirst) {
  if (!inlined_.skipReason.empty()) {
    GTEST_SKIP() << inlined_.skipReason;
  }
  ASSERT_TRUE(inlined_.failure.empty()) << inlined_.failure;
  const Module module = moduleOf(inlined_);
  const auto outer = findSymbol(inlined_.file, "outer");
  ASSERT_TRUE(outer.has_value());
  ASSERT_GT(outer->size, 0u);
  const std::uint64_t start = kBase + (outer->value - module.linkAddress);
  std::vector<std::uint64_t> addresses;
  for (std::uint64_t offset = 0; offset < outer->size; ++offset) {
    addresses.push_back(start + offset);
  }
  Symbolizer symbolizer;
  const auto frames = symbolizer.symbolicate({module}, addresses);
  ASSERT_EQ(frames.size(), addresses.size());

  bool sawChain = false;
  for (std::size_t index = 0; index < frames.size(); ++index) {
    SCOPED_TRACE(index);
    const auto& list = frames[index];
    ASSERT_FALSE(list.empty());
    // The containing function is always last, and alone in not being inline.
    EXPECT_EQ(list.back().symbol, "outer");
    EXPECT_FALSE(list.back().isInline);
    EXPECT_EQ(list.back().symbolOffset, index);
    for (std::size_t entry = 0; entry + 1 < list.size(); ++entry) {
      EXPECT_TRUE(list[entry].isInline);
    }
    if (list.size() == 2) {
      sawChain = true;
      EXPECT_EQ(list[0].symbol, "inner");
      EXPECT_EQ(list[0].symbolOffset, 0u);
      EXPECT_TRUE(list[0].sourceLine == 4 || list[0].sourceLine == 5)
          << list[0].sourceLine.value_or(-1);
      EXPECT_EQ(list[0].sourceFile, (directory_->path() / "inlined.c").string());
      // The containing function's line is where it calls the inlined one.
      EXPECT_EQ(list[1].sourceLine, kCallOfInnerLine);
    }
  }
  EXPECT_TRUE(sawChain) << "no address of outer() lies in the inlined inner()";
}

TEST_F(SymbolizerTest, DemanglesCxxNames) {
  if (!cxx_.skipReason.empty()) {
    GTEST_SKIP() << cxx_.skipReason;
  }
  ASSERT_TRUE(cxx_.failure.empty()) << cxx_.failure;
  const Module module = moduleOf(cxx_);
  const std::uint64_t function = addressOf(module, "_ZN4demo5twiceEi");
  Symbolizer symbolizer;
  const auto frames = symbolizer.symbolicate({module}, {function + 2});
  ASSERT_EQ(frames.size(), 1u);
  ASSERT_EQ(frames[0].size(), 1u);
  EXPECT_EQ(frames[0][0].symbol, "demo::twice(int)");
  EXPECT_EQ(frames[0][0].symbolOffset, 2u);
}

// A file whose symbol table lacks the function (as after stripping) is named from its
// debug information, offset included.
TEST_F(SymbolizerTest, FallsBackToDebugInformationWithoutASymbol) {
  if (!plain_.skipReason.empty()) {
    GTEST_SKIP() << plain_.skipReason;
  }
  ASSERT_TRUE(plain_.failure.empty()) << plain_.failure;
  const Module module = moduleOf(plain_);
  const std::uint64_t function = addressOf(module, "known_function");
  const std::filesystem::path stripped = directory_->path() / "stripped";
  const auto result = test::compiled::run("objcopy --strip-symbol=known_function " +
                                          test::compiled::quote(plain_.file.native()) + " " +
                                          test::compiled::quote(stripped.native()));
  if (!result.succeeded) {
    GTEST_SKIP() << "objcopy could not strip the symbol: " << result.output;
  }
  ASSERT_FALSE(findSymbol(stripped, "known_function").has_value());
  Symbolizer symbolizer;
  const auto frames =
      symbolizer.symbolicate({Module{stripped, kBase, kSize, module.linkAddress}}, {function + 4});
  ASSERT_EQ(frames[0].size(), 1u);
  EXPECT_EQ(frames[0][0].symbol, "known_function");
  EXPECT_EQ(frames[0][0].symbolOffset, 4u);
  EXPECT_EQ(frames[0][0].sourceLine, kKnownFunctionLine);
}

// What a frame list says, for comparing whole answers.
std::vector<std::string> describe(const std::vector<std::vector<SymbolicatedFrame>>& lists) {
  std::vector<std::string> described;
  for (const auto& list : lists) {
    std::string text;
    for (const SymbolicatedFrame& frame : list) {
      text += frame.symbol + "+" + std::to_string(frame.symbolOffset) + " " +
              frame.sourceFile.value_or("?") + ":" + std::to_string(frame.sourceLine.value_or(-1)) +
              (frame.isInline ? " inline; " : "; ");
    }
    described.push_back(text);
  }
  return described;
}

// An image stripped of its debug information, with the debug information in a separate,
// compressed file found by build identifier (as distributions install them), answers as
// the whole image does, prepared on another thread first or not.
TEST_F(SymbolizerTest, ReadsASeparateCompressedDebugFileByBuildId) {
  if (!inlined_.skipReason.empty()) {
    GTEST_SKIP() << inlined_.skipReason;
  }
  ASSERT_TRUE(inlined_.failure.empty()) << inlined_.failure;
  using test::compiled::quote;
  using test::compiled::run;
  const std::filesystem::path stripped = directory_->path() / "inlined-stripped";
  const std::filesystem::path debug = directory_->path() / "inlined.debug";
  const std::string original = quote(inlined_.file.native());
  for (const std::string& command :
       {"objcopy --only-keep-debug --compress-debug-sections=zlib " + original + " " +
            quote(debug.native()),
        "objcopy --strip-debug " + original + " " + quote(stripped.native())}) {
    const auto result = run(command);
    if (!result.succeeded) {
      GTEST_SKIP() << command << ": " << result.output;
    }
  }
  const auto notes = run("readelf -n " + quote(stripped.native()));
  const std::size_t at = notes.output.find("Build ID: ");
  if (at == std::string::npos) {
    GTEST_SKIP() << "the linker wrote no build identifier";
  }
  const std::string id = notes.output.substr(at + 10, notes.output.find('\n', at) - at - 10);
  ASSERT_GT(id.size(), 2u);
  const std::filesystem::path root = directory_->path() / "debug-root";
  std::filesystem::create_directories(root / ".build-id" / id.substr(0, 2));
  std::filesystem::copy_file(debug,
                             root / ".build-id" / id.substr(0, 2) / (id.substr(2) + ".debug"));

  const Module whole = moduleOf(inlined_);
  const Module separate{stripped, whole.baseAddress, whole.size, whole.linkAddress};
  const auto outer = findSymbol(inlined_.file, "outer");
  ASSERT_TRUE(outer.has_value());
  std::vector<std::uint64_t> addresses;
  for (std::uint64_t offset = 0; offset < outer->size; ++offset) {
    addresses.push_back(kBase + (outer->value - whole.linkAddress) + offset);
  }
  const auto expected = describe(Symbolizer().symbolicate({whole}, addresses));
  ASSERT_NE(expected.front().find("inlined.c:"), std::string::npos) << expected.front();

  Symbolizer direct(root);
  EXPECT_EQ(describe(direct.symbolicate({separate}, addresses)), expected);
  Symbolizer prepared(root);
  prepared.prepare({separate}, {addresses.front()});
  prepared.prepare({separate}, {addresses.back()});
  EXPECT_EQ(describe(prepared.symbolicate({separate}, addresses)), expected);
  // Without the debug file, the stripped image has its symbols and nothing more.
  const auto bare = describe(
      Symbolizer(directory_->path() / "empty-root").symbolicate({separate}, {addresses.front()}));
  EXPECT_EQ(bare.front(), "outer+0 ?:-1; ");
}

// A symbolizer may go while work it was asked to prepare is still running.
TEST_F(SymbolizerTest, CanBeDestroyedWhilePreparing) {
  if (!plain_.skipReason.empty()) {
    GTEST_SKIP() << plain_.skipReason;
  }
  ASSERT_TRUE(plain_.failure.empty()) << plain_.failure;
  const Module module = moduleOf(plain_);
  for (int round = 0; round < 3; ++round) {
    Symbolizer symbolizer;
    symbolizer.prepare({module}, {addressOf(module, "known_function")});
    symbolizer.prepare({module}, {addressOf(module, "main")});
  }
}

}  // namespace
}  // namespace talvenor::symbolication
