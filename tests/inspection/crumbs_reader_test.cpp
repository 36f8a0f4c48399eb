#include "talvenor/inspection/crumbs_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "arm64_fixture.h"
#include "macho_builder.h"
#include "macho_loader.h"
#include "talvenor/crumbs_layout.h"

namespace talvenor {
namespace {

using test::MachOBuilder;
using test::MappedTask;
using test::put32;

constexpr std::uint64_t kBase = 0x100000000;
constexpr std::uint64_t kSlide = 0x8000;
constexpr std::uint64_t kBuffer = 0x100004000;  // unslid

// A buffer as the recorder leaves it after noting a run, a screen and two lines.
std::vector<std::byte> recordedBuffer() {
  // The size is the 192 bytes before the first line plus 24 lines of 160 bytes: 192 + 24 * 160 =
  // 4032.
  std::vector<std::byte> bytes(4032);
  test::putName(bytes, 0, "TALVENOR", 8);
  put32(bytes, 8, 1);
  put32(bytes, 12, 160);
  put32(bytes, 16, 24);
  // Two lines have been noted. This word is zero in a buffer that holds none, as in the last test.
  put32(bytes, 20, 2);
  test::putName(bytes, 24, "run-7", 40);
  test::putName(bytes, 64, "Checkout", 128);
  test::putName(bytes, 192, "first", 160);
  // Line n starts at 192 + 160 * n, so the second one is at 352.
  test::putName(bytes, 352, "second", 160);
  return bytes;
}

const TalvenorReport::Crumbs kRecorded{"run-7", "Checkout", {"first", "second"}};

// An image loaded kSlide above kBase whose sections are given, with the recorded buffer
// at kBuffer (slid), followed by unreadable memory.
struct ImageWithSections {
  explicit ImageWithSections(const std::vector<MachOBuilder::SectionSpec>& sections,
                             std::uint32_t fileType = 2) {
    MachOBuilder builder;
    builder.fileType(fileType)
        .segment("__TEXT", kBase, 0x4000)
        .segment("__DATA", kBuffer, 0x4000, sections);
    // The load commands keep their unslid addresses while the header is mapped 0x8000 higher. The
    // reader has to add that difference to the section's address to reach the buffer.
    mapped.task->map(kBase + kSlide, builder.build());
    mapped.task->map(kBuffer + kSlide, recordedBuffer());
  }

  std::optional<TalvenorReport::Crumbs> read() const {
    const auto image = MachOImage::make(mapped.memory(), kBase + kSlide);
    if (!image) {
      // Some cases expect nullopt, so a header that does not open must fail the test by itself.
      ADD_FAILURE() << "the image did not open";
      return std::nullopt;
    }
    return CrumbsReader::read(*image);
  }

  MappedTask mapped;
};

TEST(CrumbsReaderTest, FindsTheBufferSection) {
  struct Case {
    const char* name;
    std::vector<MachOBuilder::SectionSpec> sections;
    std::optional<TalvenorReport::Crumbs> expected;
  };
  // A section may be larger than the buffer but not smaller. In the last case the range starts
  // 0x100 bytes late and so runs past the mapped memory.
  const std::vector<Case> cases = {
      {"exact size", {{"__talvenor", kBuffer, 4032}}, kRecorded},
      // Only the buffer's bytes are read: what follows them is unmapped.
      {"a larger section", {{"__talvenor", kBuffer, 8192}}, kRecorded},
      {"4000 bytes", {{"__talvenor", kBuffer, 4000}}, std::nullopt},
      {"no such section", {{"__data", kBuffer, 4032}}, std::nullopt},
      {"unreadable", {{"__talvenor", kBuffer + 0x100, 4032}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ImageWithSections(c.sections).read(), c.expected);
  }
}

TEST(CrumbsReaderTest, UsesOnlyTheSectionInData) {
  MachOBuilder builder;
  // This section comes first and points at zeros, so a search by section name alone would pick it
  // and find nothing to decode.
  builder.segment("__TEXT", kBase, 0x4000, {{"__talvenor", kBuffer + 0x2000, 4032}})
      .segment("__DATA", kBuffer, 0x4000, {{"__talvenor", kBuffer, 4032}});
  MappedTask mapped;
  mapped.task->map(kBase, builder.build());
  mapped.task->map(kBuffer, recordedBuffer());
  mapped.task->map(kBuffer + 0x2000, std::vector<std::byte>(4032));  // does not decode
  const auto image = MachOImage::make(mapped.memory(), kBase);
  ASSERT_TRUE(image);
  EXPECT_EQ(CrumbsReader::read(*image), kRecorded);

  MachOBuilder elsewhere;
  elsewhere.segment("__TEXT", kBase, 0x4000)
      .segment("__DATA_CONST", kBuffer, 0x4000, {{"__talvenor", kBuffer, 4032}});
  // Only the header is replaced. The buffer is still mapped and decodable, which leaves the
  // segment's name as the reason for finding nothing.
  mapped.task->map(kBase, elsewhere.build());
  EXPECT_FALSE(CrumbsReader::readExecutableAt(kBase, mapped.memory()));
}

TEST(CrumbsReaderTest, ReadsAtAHeaderAddressWhateverTheFileType) {
  // File type 6 is a dynamic library, where the other images use 2, an executable.
  const ImageWithSections library({{"__talvenor", kBuffer, 4032}}, 6);
  EXPECT_EQ(CrumbsReader::readExecutableAt(kBase + kSlide, library.mapped.memory()), kRecorded);
  // The image was mapped at the slid address, so there is no header at the unslid base.
  EXPECT_FALSE(CrumbsReader::readExecutableAt(kBase, library.mapped.memory()));
}

// The buffer as the recorder's C source leaves it in a real executable: present, and
// empty.
TEST(CrumbsReaderTest, ReadsTheInitialBufferOfARealExecutable) {
  TALVENOR_REQUIRE_ARM64_FIXTURE();
  const test::MachOFile& file = *test::arm64Fixture().file;
  MappedTask mapped;
  const std::uint64_t header = test::loadImage(*mapped.task, file, 0x1C000);

  // An initialized buffer without entries gives empty Crumbs, which differs from the nullopt of a
  // missing or unreadable buffer.
  EXPECT_EQ(CrumbsReader::readExecutableAt(header, mapped.memory()), TalvenorReport::Crumbs{});

  // Exactly the initial contents: the header's four values, zeros everywhere else.
  std::vector<std::byte> expected(4032);
  test::putName(expected, 0, "TALVENOR", 8);
  put32(expected, 8, 1);
  put32(expected, 12, 160);
  put32(expected, 16, 24);
  EXPECT_EQ(file.contents(file.section("__DATA", "__talvenor")), expected);
}

}  // namespace
}  // namespace talvenor
