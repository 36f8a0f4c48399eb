#include "talvenor/inspection/elf_image.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "elf_fixture.h"
#include "macho_builder.h"
#include "talvenor/inspection/crash_annotations.h"
#include "talvenor/inspection/crumbs_reader.h"

namespace talvenor {
namespace {

namespace fs = std::filesystem;
using test::ElfFile;
using test::MappedTask;

// Both biases are multiples of 0x1000, so every mapped byte keeps the offset within its page that
// it was linked with.
constexpr std::uint64_t kProgramBias = 0x555555554000;
constexpr std::uint64_t kLibraryBias = 0x7F1234560000;
constexpr std::uint64_t kStrings = 0x10000000;

// Stores the low byte first, as a little-endian header field needs: 0x0FFF becomes FF 0F. An
// offset outside the buffer throws through at() instead of writing past the end.
void put16(std::vector<std::byte>& bytes, std::size_t offset, std::uint16_t value) {
  bytes.at(offset) = static_cast<std::byte>(value);
  bytes.at(offset + 1) = static_cast<std::byte>(value >> 8);
}

// The sections a view of `file` loaded `bias` above its linked addresses should list: those
// that occupy memory, at their slid addresses, in table order.
std::vector<ImageSection> expectedSections(const ElfFile& file, std::uint64_t bias) {
  std::vector<ImageSection> sections;
  for (const ElfFile::Section& section : file.sections) {
    // Sections such as symbol or debug tables lack SHF_ALLOC and have no address in memory. The
    // segment name is left empty because ELF sections carry none, and the comparison with the view
    // covers that field too.
    if ((section.flags & SHF_ALLOC) != 0 && section.address != 0) {
      sections.push_back({"", section.name, section.address + bias, section.size});
    }
  }
  return sections;
}

class ElfImageTest : public ::testing::Test {
 protected:
  // The skip comes before the assertion so that a machine unable to build the programs skips
  // instead of failing. Either exit keeps the test body from running, so the tests can rely on all
  // three files being read.
  void SetUp() override {
    const test::ElfPrograms& programs = test::elfPrograms();
    if (!programs.skipReason().empty()) {
      GTEST_SKIP() << programs.skipReason();
    }
    ASSERT_EQ(programs.failure(), "");
    program_ = test::readElfFile(programs.pie.file);
    fixed_ = test::readElfFile(programs.fixed.file);
    library_ = test::readElfFile(programs.library.file);
  }

  // Maps `bytes` (the file's, perhaps patched) `bias` above the file's linked addresses
  // and opens the view there with the file at `path`.
  std::optional<ElfImage> open(const ElfFile& file, std::uint64_t bias,
                               const std::vector<std::byte>& bytes, const fs::path& path) {
    // The bytes go to memory only; `path` is handed on separately, so memory and file may differ.
    // Every call maps into the same `mapped_`, which lets a test change memory under a view it
    // already holds.
    test::mapElf(*mapped_.task, bytes, bias);
    return ElfImage::make(mapped_.memory(), file.linkAddress() + bias, path);
  }
  std::optional<ElfImage> open(const ElfFile& file, std::uint64_t bias) {
    return open(file, bias, file.bytes, file.path);
  }

  // Googletest builds a new fixture for each test, so nothing mapped here carries over to the next
  // one.
  MappedTask mapped_;
  ElfFile program_;
  ElfFile fixed_;
  ElfFile library_;
};

TEST_F(ElfImageTest, ViewsEachKindOfImage) {
  struct Case {
    const char* name;
    const ElfFile& file;
    std::uint64_t bias;
    std::uint32_t fileType;
    bool executable;
  };
  const std::vector<Case> cases = {
      {"position-independent program", program_, kProgramBias, ET_DYN, true},
      {"fixed-address program", fixed_, 0, ET_EXEC, true},
      {"shared library", library_, kLibraryBias, ET_DYN, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A task per case keeps the segments of one image from being found while another is viewed.
    MappedTask mapped;
    test::mapElf(*mapped.task, c.file.bytes, c.bias);
    const auto image = ElfImage::make(mapped.memory(), c.file.linkAddress() + c.bias, c.file.path);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->baseAddress(), c.file.linkAddress() + c.bias);
    EXPECT_EQ(image->fileType(), c.fileType);
    EXPECT_EQ(image->isExecutable(), c.executable);
    EXPECT_EQ(image->loadBias(), static_cast<std::int64_t>(c.bias));

    const auto expected = expectedSections(c.file, c.bias);
    // Guards the comparison below: if the helper found nothing, two empty lists would match and
    // prove nothing.
    ASSERT_GE(expected.size(), 5U);
    EXPECT_EQ(image->sections(), expected);

    const auto id = c.file.buildId();
    ASSERT_TRUE(id);
    ASSERT_TRUE(image->uuid());
    EXPECT_EQ(image->uuid()->bytes, *id);
  }
}

TEST_F(ElfImageTest, FindsTheBreadcrumbsBufferByItsSectionName) {
  const auto image = open(program_, kProgramBias);
  ASSERT_TRUE(image);
  const auto buffer = program_.section("__talvenor");
  ASSERT_TRUE(buffer);
  const auto section = image->section("__talvenor");
  ASSERT_TRUE(section);
  EXPECT_EQ(section->address, buffer->address + kProgramBias);
  EXPECT_EQ(section->size, 4032U);
  // The section has no segment; asking for one finds nothing.
  EXPECT_FALSE(image->section("__talvenor", "__DATA"));

  // The buffer as linked: the header alone.
  EXPECT_EQ(CrumbsReader::read(*image), (TalvenorReport::Crumbs{std::nullopt, std::nullopt, {}}));

  // It is read from the task, not from the file.
  const std::string runID = "run-9";
  // Written after the view was opened, so the second read has to go back to the task. Only the
  // five characters are placed, without a terminator; the ID's end comes from the bytes already in
  // the buffer.
  mapped_.task->map(section->address + 24, runID.c_str(), runID.size());
  const auto crumbs = CrumbsReader::read(*image);
  ASSERT_TRUE(crumbs);
  EXPECT_EQ(crumbs->runID, "run-9");
}

TEST_F(ElfImageTest, ReadsTheCrashInfoRecord) {
  const auto image = open(program_, kProgramBias);
  ASSERT_TRUE(image);
  // Has to precede the reads below: it makes the record point at a message placed at kStrings. The
  // pointer is the 64-bit value at byte 8 of the record.
  test::pointCrashInfoAt(*mapped_.task, program_, kProgramBias, kStrings,
                         test::ElfPrograms::kMessage);

  const auto record = image->section("__crash_info");
  ASSERT_TRUE(record);
  const auto contents = image->contents(*record);
  ASSERT_TRUE(contents);
  EXPECT_EQ(test::get64(*contents, 8), kStrings);

  EXPECT_EQ(CrashAnnotations::read(*image, "demo"),
            (CrashAnnotations::Annotation{"demo", test::ElfPrograms::kMessage, std::nullopt,
                                          std::nullopt, test::ElfPrograms::kAbortCause}));
}

// Patches of the mapped image that leave no view.
TEST_F(ElfImageTest, RefusesWhatIsNotALoaded64BitLittleEndianImage) {
  const std::size_t phoff = program_.header.e_phoff;
  struct Case {
    const char* name;
    std::function<void(std::vector<std::byte>&)> patch;
  };
  // The patched offsets are ELF64 header fields: 32 is e_phoff, 54 e_phentsize and 56 e_phnum. A
  // count of 0x0FFF stays under the cap but spans 4095 * 56 = 229320 bytes. PN_XNUM means the real
  // count is kept in the first section header. An e_phoff of UINT64_MAX - 8 wraps when added to
  // the base, giving kProgramBias - 9.
  const std::vector<Case> cases = {
      {"wrong magic", [](auto& bytes) { bytes[1] = std::byte{'X'}; }},
      {"32-bit class", [](auto& bytes) { bytes[EI_CLASS] = std::byte{ELFCLASS32}; }},
      {"big-endian", [](auto& bytes) { bytes[EI_DATA] = std::byte{ELFDATA2MSB}; }},
      // The table runs from the first page far into unmapped memory.
      {"program header count running off", [](auto& bytes) { put16(bytes, 56, 0x0FFF); }},
      {"program header count beyond the cap", [](auto& bytes) { put16(bytes, 56, 0x1001); }},
      {"extended program header count", [](auto& bytes) { put16(bytes, 56, PN_XNUM); }},
      {"no program headers", [](auto& bytes) { put16(bytes, 56, 0); }},
      {"program headers of 32 bytes", [](auto& bytes) { put16(bytes, 54, 32); }},
      {"program headers beyond the address space",
       [](auto& bytes) { test::put64(bytes, 32, UINT64_MAX - 8); }},
      {"no loadable segment",
       [&](auto& bytes) {
         for (std::size_t i = 0; i < program_.programHeaders.size(); ++i) {
           if (program_.programHeaders[i].p_type == PT_LOAD) {
             // p_type is the first field of Elf64_Phdr, so the entry's own offset is enough.
             test::put32(bytes, phoff + i * sizeof(Elf64_Phdr), PT_NULL);
           }
         }
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::byte> bytes = program_.bytes;
    c.patch(bytes);
    MappedTask mapped;
    // Map the segments as linked, then the patched header page over them.
    test::mapElf(*mapped.task, program_.bytes, kProgramBias);
    // Just the first 0x1000 bytes are replaced, so a patch beyond them would go unseen; the
    // program header table has to lie within this page. The path still names the intact file, so
    // the refusal can come from memory alone.
    mapped.task->map(kProgramBias, std::vector<std::byte>(bytes.begin(), bytes.begin() + 0x1000));
    EXPECT_FALSE(ElfImage::make(mapped.memory(), kProgramBias, program_.path));
  }
  MappedTask empty;
  EXPECT_FALSE(ElfImage::make(empty.memory(), kProgramBias, program_.path));
  // Only 17 bytes remain from this address to the end of the address space, too few for the
  // 64-byte ELF header.
  EXPECT_FALSE(ElfImage::make(empty.memory(), UINT64_MAX - 16, program_.path));
}

// A file that cannot give the sections leaves a view without them; what lies in memory
// (the type, the build id) is still there.
TEST_F(ElfImageTest, SectionsComeOnlyFromTheImagesOwnWellFormedFile) {
  const test::TemporaryDirectory temporary;
  // File offset of the section header that describes the name table; its sh_size lies 32 bytes in,
  // which the last two cases overwrite.
  const auto namesEntry =
      program_.header.e_shoff + std::uint64_t{program_.header.e_shstrndx} * sizeof(Elf64_Shdr);
  struct Case {
    const char* name;
    std::function<void(std::vector<std::byte>&)> patch;  // of file and memory alike
    std::function<fs::path(const fs::path& patched)> path;
  };
  const auto patchedFile = [](const fs::path& patched) { return patched; };
  // Header offsets patched here: 40 is e_shoff, 58 e_shentsize, 60 e_shnum and 62 e_shstrndx. With
  // e_shoff at size - 64, one 64-byte entry fits and the second runs off the file. A zero e_shnum
  // means the real count is in the first section header. Valid name table indexes end at e_shnum -
  // 1.
  const std::vector<Case> cases = {
      {"missing file", {}, [&](const fs::path&) { return temporary.path() / "gone"; }},
      {"a directory", {}, [&](const fs::path&) { return temporary.path(); }},
      {"another image's file", {}, [&](const fs::path&) { return library_.path; }},
      {"another build of the image, its header unchanged",
       {},
       [&](const fs::path&) {
         std::vector<std::byte> other = program_.bytes;
         // A note starts with 12 bytes of sizes and type, then the name "GNU" with its zero byte,
         // so byte 16 is the first of the build id. The XOR is certain to change it, while the ELF
         // header stays identical.
         other[program_.section(".note.gnu.build-id")->offset + 16] ^= std::byte{0xFF};
         const fs::path path = temporary.path() / "other-build";
         // The temporary stream closes at the end of the statement, so the file is complete before
         // its path is returned.
         std::ofstream(path, std::ios::binary | std::ios::trunc)
             .write(reinterpret_cast<const char*>(other.data()),
                    static_cast<std::streamsize>(other.size()));
         return path;
       }},
      {"section table past the end of the file",
       [&](auto& bytes) { test::put64(bytes, 40, bytes.size() - 64); }, patchedFile},
      {"section table offset beyond 64 bits",
       [&](auto& bytes) { test::put64(bytes, 40, UINT64_MAX - 64); }, patchedFile},
      {"section entries of 40 bytes", [&](auto& bytes) { put16(bytes, 58, 40); }, patchedFile},
      {"extended section count", [&](auto& bytes) { put16(bytes, 60, 0); }, patchedFile},
      {"name table index out of range",
       [&](auto& bytes) { put16(bytes, 62, program_.header.e_shnum); }, patchedFile},
      {"name table past the end of the file",
       [&](auto& bytes) { test::put64(bytes, namesEntry + 32, bytes.size()); }, patchedFile},
      {"name table above the size limit",
       [&](auto& bytes) { test::put64(bytes, namesEntry + 32, 0x1000000); }, patchedFile},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::byte> bytes = program_.bytes;
    // Cases that vary only the path leave `patch` empty, and calling an empty std::function
    // throws.
    if (c.patch) {
      c.patch(bytes);
    }
    const fs::path patched = temporary.path() / "demo";
    std::ofstream(patched, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    MappedTask mapped;
    // Memory gets the same patched bytes as the file, so a mismatch between the two headers cannot
    // be what drops the sections.
    test::mapElf(*mapped.task, bytes, kProgramBias);
    const auto image = ElfImage::make(mapped.memory(), kProgramBias, c.path(patched));
    ASSERT_TRUE(image);
    EXPECT_EQ(image->fileType(), ET_DYN);
    EXPECT_TRUE(image->isExecutable());
    EXPECT_TRUE(image->sections().empty());
    EXPECT_FALSE(image->section("__talvenor"));
    EXPECT_FALSE(CrumbsReader::read(*image));
    // The build id survives because it is read from the mapped note, not through the section
    // table.
    EXPECT_TRUE(image->uuid());
  }
}

TEST_F(ElfImageTest, ContentsAreReadWithinTheSizeLimits) {
  const auto image = open(program_, kProgramBias);
  ASSERT_TRUE(image);
  const auto text = image->section(".text");
  ASSERT_TRUE(text);
  EXPECT_TRUE(image->contents(*text));
  // An empty range is refused rather than returned as empty contents, and so is one of 0x1000000
  // bytes (16 MiB), though both start at a readable address.
  EXPECT_FALSE(image->contents({"", ".text", text->address, 0}));
  EXPECT_FALSE(image->contents({"", ".text", text->address, 0x1000000}));
  // Past the mapped image.
  EXPECT_FALSE(image->contents({"", ".text", text->address, text->size + 0x100000}));
}

}  // namespace
}  // namespace talvenor
