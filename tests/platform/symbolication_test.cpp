#include "talvenor/symbolication/symbolizer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "compiled_images.h"
#include "program_runner.h"
#include "project_paths.h"
#include "scoped_environment.h"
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

  // Where each address's inlined instance of inner() starts, by its offset.
  std::vector<std::uint64_t> instanceStarts;
  bool sawInlineOffset = false;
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
      EXPECT_EQ(list[0].symbol, "inner");
      EXPECT_LE(list[0].symbolOffset, index);
      sawInlineOffset = sawInlineOffset || list[0].symbolOffset != 0;
      instanceStarts.push_back(addresses[index] - list[0].symbolOffset);
      EXPECT_TRUE(list[0].sourceLine == 4 || list[0].sourceLine == 5)
          << list[0].sourceLine.value_or(-1);
      EXPECT_EQ(list[0].sourceFile, (directory_->path() / "inlined.c").string());
      // The containing function's line is where it calls the inlined one.
      EXPECT_EQ(list[1].sourceLine, kCallOfInnerLine);
    }
  }
  ASSERT_FALSE(instanceStarts.empty()) << "no address of outer() lies in the inlined inner()";
  // An inlined entry's offset counts from the start of its instance (of the instance's
  // range that holds the address), where the same entry has offset 0.
  EXPECT_TRUE(sawInlineOffset) << "inner() is inlined as one instruction";
  const auto atStarts = symbolizer.symbolicate({module}, instanceStarts);
  for (std::size_t index = 0; index < atStarts.size(); ++index) {
    SCOPED_TRACE(instanceStarts[index] - start);
    ASSERT_EQ(atStarts[index].size(), 2u);
    EXPECT_EQ(atStarts[index][0].symbol, "inner");
    EXPECT_EQ(atStarts[index][0].symbolOffset, 0u);
  }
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

// The symbol of the file whose name holds all the parts; absent when none does.
std::optional<std::pair<std::string, test::compiled::Symbol>> symbolNamed(
    const std::filesystem::path& file, const std::vector<std::string>& parts) {
  for (const auto& symbol : test::compiled::symbolsOf(file)) {
    if (std::all_of(parts.begin(), parts.end(), [&](const std::string& part) {
          return symbol.first.find(part) != std::string::npos;
        })) {
      return symbol;
    }
  }
  return std::nullopt;
}

// Inlined functions carry their full names: the linkage name where the debug information
// has one (Clang writes them), the name within its scopes where it has none (GCC writes
// none for template instances and lambdas that exist only inlined).
TEST_F(SymbolizerTest, NamesInlinedFunctionsInFull) {
  constexpr const char* kSource =
      "#include <thread>\n"
      "extern \"C\" const char __executable_start[];\n"
      "volatile int sink;\n"
      "int main() {\n"
      "  std::thread worker([] { sink = 1; });\n"
      "  worker.join();\n"
      "  return __executable_start[0];\n"
      "}\n";
  const struct {
    const char* compiler;
    std::vector<std::string> inlined;  // among the entries where the thread starts
  } cases[] = {
      {"c++",
       {"main::<lambda>::operator()", "std::__invoke_impl<void, main()::<lambda()> >",
        "std::thread::_Invoker<std::tuple<main()::<lambda()> > >::_M_invoke<0>",
        "std::thread::_Invoker<std::tuple<main()::<lambda()> > >::operator()"}},
      {"clang++",
       {"main::$_0::operator()() const",
        "void std::__invoke_impl<void, main::$_0>(std::__invoke_other, main::$_0&&)",
        "void std::thread::_Invoker<std::tuple<main::$_0> "
        ">::_M_invoke<0ul>(std::_Index_tuple<0ul>)",
        "std::thread::_Invoker<std::tuple<main::$_0> >::operator()()"}},
  };
  std::size_t compiled = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.compiler);
    if (!test::compiled::haveTool(c.compiler)) {
      continue;  // GCC's and Clang's debug information each show one way
    }
    ++compiled;
    const CompiledImage image =
        test::compiled::compile(c.compiler, directory_->path(), "thread.cpp", kSource,
                                "-O2 -g -pthread", std::string("thread-") + c.compiler);
    ASSERT_TRUE(image.failure.empty()) << image.failure;
    const Module module = moduleOf(image);
    // The thread's entry point, into which the lambda is inlined.
    const auto run = symbolNamed(image.file, {"_State_impl", "4main", "6_M_runEv"});
    ASSERT_TRUE(run.has_value());
    const auto frames = Symbolizer().symbolicate({module}, {addressOf(module, run->first)});
    std::vector<std::string> inlined;
    for (const SymbolicatedFrame& frame : frames[0]) {
      if (frame.isInline) {
        inlined.push_back(frame.symbol);
      }
    }
    EXPECT_THAT(inlined, ::testing::IsSupersetOf(c.inlined));
  }
  if (compiled == 0) {
    GTEST_SKIP() << "neither c++ nor clang++ is installed";
  }
}

// Rust's names, in both its schemes, as Rust writes them.
TEST_F(SymbolizerTest, DemanglesRustNames) {
  if (!test::compiled::haveTool("rustc")) {
    GTEST_SKIP() << "rustc is not installed";
  }
  // A rustc that cannot build anything here (no linker, a toolchain manager's shim with no
  // toolchain) says nothing of our names.
  const CompiledImage probe = test::compiled::compile("rustc", directory_->path(), "probe.rs",
                                                      "fn main() {}\n", "", "rust-probe");
  if (!probe.failure.empty()) {
    GTEST_SKIP() << "rustc cannot build a program here:\n" << probe.failure;
  }
  constexpr const char* kSource =
      "#[inline(never)]\n"
      "fn apply<F: Fn(i32) -> i32>(f: F) -> i32 { f(std::hint::black_box(3)) }\n"
      "fn main() {\n"
      "    let offset = std::hint::black_box(1);\n"
      "    std::process::exit(apply(|x| x + offset));\n"
      "}\n";
  // rustc writes a crate's own code in the legacy scheme unless told otherwise.
  const struct {
    const char* options;
    std::vector<std::string> symbolParts;  // of the closure's mangled name
    const char* closure;
    const char* apply;
  } cases[] = {
      {"",
       {"_ZN10rust_names4main", "closure"},
       "rust_names::main::{{closure}}",
       "rust_names::apply"},
      {"-C symbol-mangling-version=v0",
       {"_RNCNv", "10rust_names4main"},
       "rust_names::main::{closure#0}",
       "rust_names::apply::<rust_names::main::{closure#0}>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    const CompiledImage image =
        test::compiled::compile("rustc", directory_->path(), "rust_names.rs", kSource,
                                std::string("-C debuginfo=0 ") + c.options,
                                std::string("rust-") + (c.options[0] == '\0' ? "default" : "v0"));
    ASSERT_TRUE(image.failure.empty()) << image.failure;
    const auto closure = symbolNamed(image.file, c.symbolParts);
    ASSERT_TRUE(closure.has_value()) << "no such closure symbol; does this rustc still write "
                                        "legacy names by default?";
    const auto apply = symbolNamed(
        image.file, {c.symbolParts.front() == "_RNCNv" ? "_RINv" : "_ZN", "10rust_names5apply"});
    ASSERT_TRUE(apply.has_value());
    // No __executable_start to measure from: rustc links position-independent
    // executables, whose link address is 0.
    const Module module{image.file, kBase, kSize, 0};
    const auto frames = Symbolizer().symbolicate(
        {module}, {kBase + closure->second.value + 1, kBase + apply->second.value + 1});
    ASSERT_EQ(frames[0].size(), 1u);
    EXPECT_EQ(frames[0][0].symbol, c.closure);
    EXPECT_EQ(frames[0][0].symbolOffset, 1u);
    ASSERT_EQ(frames[1].size(), 1u);
    EXPECT_EQ(frames[1][0].symbol, c.apply);
  }
}

// A file whose symbol table lacks the function (as after stripping) is named from its
// debug information, with the offset from the start the debug information gives for it,
// inlined code or not.
TEST_F(SymbolizerTest, FallsBackToDebugInformationWithoutASymbol) {
  const struct {
    const CompiledImage* image;
    const char* function;
    std::optional<std::int64_t> line;  // of every address, where the function has one
  } cases[] = {{&plain_, "known_function", kKnownFunctionLine}, {&inlined_, "outer", {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.function);
    if (!c.image->skipReason.empty()) {
      GTEST_SKIP() << c.image->skipReason;
    }
    ASSERT_TRUE(c.image->failure.empty()) << c.image->failure;
    const Module module = moduleOf(*c.image);
    const auto function = findSymbol(c.image->file, c.function);
    ASSERT_TRUE(function.has_value());
    ASSERT_GT(function->size, 0u);
    const std::filesystem::path stripped =
        directory_->path() / (std::string(c.function) + "-stripped");
    const auto result = test::compiled::run(std::string("objcopy --strip-symbol=") + c.function +
                                            " " + test::compiled::quote(c.image->file.native()) +
                                            " " + test::compiled::quote(stripped.native()));
    if (!result.succeeded) {
      GTEST_SKIP() << "objcopy could not strip the symbol: " << result.output;
    }
    ASSERT_FALSE(findSymbol(stripped, c.function).has_value());
    std::vector<std::uint64_t> addresses;
    for (std::uint64_t offset = 0; offset < function->size; ++offset) {
      addresses.push_back(kBase + (function->value - module.linkAddress) + offset);
    }
    Symbolizer symbolizer;
    const auto frames =
        symbolizer.symbolicate({Module{stripped, kBase, kSize, module.linkAddress}}, addresses);
    for (std::size_t offset = 0; offset < frames.size(); ++offset) {
      SCOPED_TRACE(offset);
      ASSERT_FALSE(frames[offset].empty());
      EXPECT_EQ(frames[offset].back().symbol, c.function);
      EXPECT_EQ(frames[offset].back().symbolOffset, offset);
      if (c.line) {
        EXPECT_EQ(frames[offset].back().sourceLine, c.line);
      }
    }
  }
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

// The build identifier the image's note gives, in hex; empty when there is none.
std::string buildIdOf(const std::filesystem::path& image) {
  const auto notes = test::compiled::run("readelf -n " + test::compiled::quote(image.native()));
  const std::size_t at = notes.output.find("Build ID: ");
  if (at == std::string::npos) {
    return {};
  }
  return notes.output.substr(at + 10, notes.output.find('\n', at) - at - 10);
}

// Places a debug file under a debug root, where the image's build identifier finds it.
// False when the image has none.
bool installByBuildId(const std::filesystem::path& image, const std::filesystem::path& debug,
                      const std::filesystem::path& root) {
  const std::string id = buildIdOf(image);
  if (id.size() <= 2) {
    return false;
  }
  std::filesystem::create_directories(root / ".build-id" / id.substr(0, 2));
  std::filesystem::copy_file(debug,
                             root / ".build-id" / id.substr(0, 2) / (id.substr(2) + ".debug"));
  return true;
}

// Waits until the log the tests' server keeps of the files it prepares ahead (see
// server_main.cpp) holds `line`.
bool awaitLine(const std::filesystem::path& log, const std::string& line) {
  for (int waited = 0; waited < 3000; ++waited) {
    std::error_code error;
    if (std::filesystem::exists(log, error) &&
        test::readText(log).find(line + "\n") != std::string::npos) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// An image stripped of its debug information, with the debug information in a separate,
// compressed file found by build identifier (as distributions install them) or by debug
// link, answers as the whole image does: prepared on another thread first or not, or read
// ahead by a server started ahead (on a thread of the server's own) before it is asked.
TEST_F(SymbolizerTest, ReadsASeparateCompressedDebugFile) {
  if (!inlined_.skipReason.empty()) {
    GTEST_SKIP() << inlined_.skipReason;
  }
  ASSERT_TRUE(inlined_.failure.empty()) << inlined_.failure;
  using test::compiled::quote;
  using test::compiled::run;
  const std::filesystem::path stripped = directory_->path() / "inlined-stripped";
  const std::filesystem::path linked = directory_->path() / "inlined-linked";
  const std::filesystem::path debug = directory_->path() / "inlined.debug";
  const std::string original = quote(inlined_.file.native());
  for (const std::string& command :
       {"objcopy --only-keep-debug --compress-debug-sections=zlib " + original + " " +
            quote(debug.native()),
        "objcopy --strip-debug " + original + " " + quote(stripped.native()),
        "objcopy --add-gnu-debuglink=" + quote(debug.native()) + " " + quote(stripped.native()) +
            " " + quote(linked.native())}) {
    const auto result = run(command);
    if (!result.succeeded) {
      GTEST_SKIP() << command << ": " << result.output;
    }
  }
  const std::filesystem::path root = directory_->path() / "debug-root";
  if (!installByBuildId(stripped, debug, root)) {
    GTEST_SKIP() << "the linker wrote no build identifier";
  }
  const std::filesystem::path emptyRoot = directory_->path() / "empty-root";

  const Module whole = moduleOf(inlined_);
  const auto outer = findSymbol(inlined_.file, "outer");
  ASSERT_TRUE(outer.has_value());
  std::vector<std::uint64_t> addresses;
  for (std::uint64_t offset = 0; offset < outer->size; ++offset) {
    addresses.push_back(kBase + (outer->value - whole.linkAddress) + offset);
  }
  const auto expected = describe(Symbolizer().symbolicate({whole}, addresses));
  ASSERT_NE(expected.front().find("inlined.c:"), std::string::npos) << expected.front();

  const struct {
    const char* how;
    std::filesystem::path image;
    std::filesystem::path root;
  } cases[] = {{"by build identifier", stripped, root}, {"by debug link", linked, emptyRoot}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    const Module separate{c.image, whole.baseAddress, whole.size, whole.linkAddress};
    Symbolizer direct(c.root);
    EXPECT_EQ(describe(direct.symbolicate({separate}, addresses)), expected);
    Symbolizer prepared(c.root);
    prepared.prepare({separate}, {addresses.front()});
    prepared.prepare({separate}, {addresses.back()});
    EXPECT_EQ(describe(prepared.symbolicate({separate}, addresses)), expected);

    SymbolizerOptions options;
    options.debugRoot = c.root;
    options.server =
        test::kBinaryDir / "platform" / "symbolication" / "talvenor-symbolizer-for-tests";
    const std::filesystem::path log = directory_->path() / "prepared.log";
    std::filesystem::remove(log);
    const test::ScopedEnvironment logging("TALVENOR_SYMBOLIZER_PREPARED", log.native());
    Symbolizer::prepareAhead({c.image});
    Symbolizer::startAhead(options);
    EXPECT_TRUE(awaitLine(log, "read " + c.image.native()));
    Symbolizer ahead(options);
    EXPECT_EQ(describe(ahead.symbolicate({separate}, addresses)), expected);
    Symbolizer::prepareAhead({});
  }
  // Without the debug file, the stripped image has its symbols and nothing more.
  const Module bare{stripped, whole.baseAddress, whole.size, whole.linkAddress};
  EXPECT_EQ(describe(Symbolizer(emptyRoot).symbolicate({bare}, {addresses.front()})).front(),
            "outer+0 ?:-1; ");
}

// A function the stripped image's tables do not name (a static one, or code of assembly
// without a size, as the C library's signal return) is named by the symbol table of its
// separate debug file.
TEST_F(SymbolizerTest, NamesFromTheSymbolTableOfASeparateDebugFile) {
  constexpr const char* kSource =
      "extern const char __executable_start[];\n"
      "volatile int sink;\n"
      "static int hidden(int x) { sink = x; return x * 3 + sink; }\n"
      "__asm__(\".text\\n.type unsized, @function\\nunsized:\\n nop\\n nop\\n ret\\n\");\n"
      "int main(void) { return hidden(__executable_start[0]); }\n";
  const CompiledImage image = test::compiled::compileElf(directory_->path(), "hidden.c", kSource,
                                                         "-O0 -Wl,--build-id", "hidden");
  if (!image.skipReason.empty()) {
    GTEST_SKIP() << image.skipReason;
  }
  ASSERT_TRUE(image.failure.empty()) << image.failure;
  using test::compiled::quote;
  const std::filesystem::path stripped = directory_->path() / "hidden-stripped";
  const std::filesystem::path debug = directory_->path() / "hidden.debug";
  for (const std::string& command :
       {"objcopy --only-keep-debug " + quote(image.file.native()) + " " + quote(debug.native()),
        "strip --strip-all -o " + quote(stripped.native()) + " " + quote(image.file.native())}) {
    const auto result = test::compiled::run(command);
    if (!result.succeeded) {
      GTEST_SKIP() << command << ": " << result.output;
    }
  }
  const std::filesystem::path root = directory_->path() / "hidden-root";
  if (!installByBuildId(stripped, debug, root)) {
    GTEST_SKIP() << "the linker wrote no build identifier";
  }
  const Module whole = moduleOf(image);
  const Module module{stripped, kBase, kSize, whole.linkAddress};

  const struct {
    const char* symbol;
    std::uint64_t offset;
  } cases[] = {{"hidden", 0}, {"hidden", 5}, {"unsized", 0}, {"unsized", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.symbol) + "+" + std::to_string(c.offset));
    ASSERT_FALSE(findSymbol(stripped, c.symbol).has_value());
    const std::uint64_t address = addressOf(whole, c.symbol) + c.offset;
    const auto frames = Symbolizer(root).symbolicate({module}, {address});
    ASSERT_EQ(frames[0].size(), 1u);
    EXPECT_EQ(frames[0][0].symbol, c.symbol);
    EXPECT_EQ(frames[0][0].symbolOffset, c.offset);
    EXPECT_FALSE(frames[0][0].isInline);
  }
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
