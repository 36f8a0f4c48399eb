// Symbols of ELF images looked up in their files, and the C library's abort message that
// one of them (`__abort_msg`) leads to: images compiled at test time, whose symbol values
// llvm-nm reports, mapped into a snapshot task as a loader would place them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "elf_fixture.h"
#include "macho_builder.h"
#include "talvenor/inspection/crash_annotations.h"
#include "talvenor/inspection/elf_image.h"

namespace talvenor {
namespace {

namespace fs = std::filesystem;
namespace compiled = test::compiled;

constexpr std::uint64_t kBias = 0x7F1234560000;
constexpr std::uint64_t kRecord = 0x10000000;  // where a message record is placed
constexpr const char* kRecordType = "struct abort_msg_s { unsigned int size; char msg[]; };\n";

// The images: a shared library that defines the pointer, and exports it; a static program
// without a dynamic symbol table, whose own symbol lies in its full one; a dynamic program
// with such a symbol, looked for in its dynamic table only; the library and the static
// program also stripped of their full symbol tables; a library that only refers to the
// pointer, and one whose symbol merely ends with its name.
struct AbortMessageImages {
  AbortMessageImages() {
    const std::string definition = std::string(kRecordType) + "struct abort_msg_s* __abort_msg;\n";
    library = compile("library.c", definition + "int library_value(void) { return 7; }\n",
                      "-O0 -fPIC -shared", "libabort.so");
    const std::string programSource =
        "int program_value = 7;\nint main(void) { return program_value; }\n";
    program = compile("program.c", programSource, "-O0 -nostdlib -static -Wl,-e,main", "program");
    dynamicProgram = compile("program.c", programSource, "-O0 -fPIE -pie", "dynamic-program");
    user = compile("user.c",
                   std::string(kRecordType) +
                       "extern struct abort_msg_s* __abort_msg;\n"
                       "int user_value(void) { return __abort_msg != 0; }\n",
                   "-O0 -fPIC -shared", "libuser.so");
    lookalike =
        compile("lookalike.c", "void* my__abort_msg;\n", "-O0 -fPIC -shared", "liblookalike.so");
    strippedLibrary = strip(library, "libabort-stripped.so");
    strippedProgram = strip(program, "program-stripped");
  }

  fs::path compile(const std::string& source, const std::string& text, const std::string& options,
                   const std::string& output) {
    const auto image = compiled::compileElf(directory.path(), source, text, options, output);
    note(image);
    return image.file;
  }

  fs::path strip(const fs::path& file, const std::string& output) {
    if (file.empty()) {
      return {};
    }
    const fs::path stripped = directory.path() / output;
    const auto result = compiled::run("strip --strip-all -o " + compiled::quote(stripped.native()) +
                                      " " + compiled::quote(file.native()));
    if (!result.succeeded && failure.empty()) {
      failure = "strip: " + result.output;
    }
    return stripped;
  }

  void note(const compiled::CompiledImage& image) {
    if (skipReason.empty()) {
      skipReason = image.skipReason;
    }
    if (failure.empty()) {
      failure = image.failure;
    }
  }

  test::TemporaryDirectory directory;
  std::string skipReason;
  std::string failure;
  fs::path library, program, dynamicProgram, user, lookalike, strippedLibrary, strippedProgram;
};

const AbortMessageImages& images() {
  static const AbortMessageImages built;
  return built;
}

class ElfAbortMessageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!images().skipReason.empty()) {
      GTEST_SKIP() << images().skipReason;
    }
    ASSERT_EQ(images().failure, "");
    if (!compiled::findSymbol(images().library, "__abort_msg")) {
      GTEST_SKIP() << "llvm-nm is not installed; the symbol values come from it";
    }
  }

  // The image of `mapped` (whose bytes are mapped) opened with the file at `path`.
  std::optional<ElfImage> open(const test::MappedTask& task, const fs::path& mapped,
                               const fs::path& path) {
    const test::ElfFile file = test::readElfFile(mapped);
    test::mapElf(*task.task, file.bytes, kBias);
    return ElfImage::make(task.memory(), file.linkAddress() + kBias, path);
  }

  std::uint64_t pointerAddress() const {
    return compiled::findSymbol(images().library, "__abort_msg")->value + kBias;
  }
};

TEST_F(ElfAbortMessageTest, FindsADefinedSymbolInTheDynamicOrTheFullTable) {
  const AbortMessageImages& built = images();
  const std::uint64_t inLibrary = compiled::findSymbol(built.library, "__abort_msg")->value;
  const auto inProgram = compiled::findSymbol(built.program, "program_value");
  ASSERT_TRUE(inProgram.has_value());
  struct Case {
    const char* name;
    fs::path mapped;
    fs::path file;
    const char* symbol;
    std::optional<std::uint64_t> expected;
  };
  const Case cases[] = {
      {"library", built.library, built.library, "__abort_msg", inLibrary + kBias},
      {"library with its dynamic table only", built.strippedLibrary, built.strippedLibrary,
       "__abort_msg", inLibrary + kBias},
      {"static program with its full table", built.program, built.program, "program_value",
       inProgram->value + kBias},
      {"static program stripped of it", built.strippedProgram, built.strippedProgram,
       "program_value", std::nullopt},
      {"dynamic program, whose full table is not read", built.dynamicProgram, built.dynamicProgram,
       "program_value", std::nullopt},
      {"library that only refers to it", built.user, built.user, "__abort_msg", std::nullopt},
      {"library whose symbol only ends with the name", built.lookalike, built.lookalike,
       "__abort_msg", std::nullopt},
      {"file that is not the mapped image", built.library, built.lookalike, "__abort_msg",
       std::nullopt},
      {"no name", built.library, built.library, "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const test::MappedTask task;
    const auto image = open(task, c.mapped, c.file);
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ(image->symbolAddress(c.symbol), c.expected);
  }
}

TEST_F(ElfAbortMessageTest, TheAbortMessageBecomesTheImagesAnnotation) {
  const std::string assertion =
      "demo: demo.c:12: main: Assertion `count == 2' failed.\n";  // as the C library words it
  struct Case {
    const char* name;
    std::uint64_t pointer;
    std::uint32_t size;
    std::string text;  // placed after the size, with a zero byte after it
    std::optional<std::string> message;
  };
  const Case cases[] = {
      {"an assertion", kRecord, 0x1000, assertion,
       "demo: demo.c:12: main: Assertion `count == 2' failed."},
      {"text without a line feed", kRecord, 0x1000, "free(): invalid pointer",
       "free(): invalid pointer"},
      {"no message", 0, 0x1000, assertion, std::nullopt},
      {"an unreadable record", kRecord + 0x100000, 0x1000, assertion, std::nullopt},
      {"a size without room for text", kRecord, 4, "", std::nullopt},
      {"a size beyond any record", kRecord, 0x100001, assertion, std::nullopt},
      {"text not ended within the size", kRecord, 4 + 8, "0123456789", std::nullopt},
      {"only a line feed", kRecord, 0x1000, "\n", std::nullopt},
      {"a long text", kRecord, 0x2000, std::string(5000, 'x'), std::string(4096, 'x')},
      {"ill-formed text", kRecord, 0x1000, "bad \xC3 byte", "bad \xEF\xBF\xBD byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const test::MappedTask task;
    const auto image = open(task, images().library, images().library);
    ASSERT_TRUE(image.has_value());
    std::vector<std::byte> pointer(8);
    test::put64(pointer, 0, c.pointer);
    task.task->map(pointerAddress(), pointer.data(), pointer.size());
    std::vector<std::byte> record(0x2000);
    test::put32(record, 0, c.size);
    for (std::size_t i = 0; i < c.text.size(); ++i) {
      record.at(4 + i) = static_cast<std::byte>(c.text[i]);
    }
    task.task->map(kRecord, std::move(record));

    const auto annotation = CrashAnnotations::read(*image, "libc.so.6");
    if (!c.message) {
      EXPECT_FALSE(annotation.has_value());
      continue;
    }
    ASSERT_TRUE(annotation.has_value());
    EXPECT_EQ(*annotation, (CrashAnnotations::Annotation{"libc.so.6", c.message, std::nullopt,
                                                         std::nullopt, 0}));
  }
}

}  // namespace
}  // namespace talvenor
