#include "talvenor/inspection/macho_image.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "arm64_fixture.h"
#include "macho_builder.h"
#include "macho_loader.h"
#include "talvenor/mach/snapshot_task.h"

namespace talvenor {
namespace {

using test::MachOBuilder;
using test::MappedTask;
using test::put32;
using test::putName;
using ::testing::ElementsAre;

// The address __TEXT is linked at. The slide is the load address minus this one, so the image
// mapped at 0x100004000 has a slide of 0x4000.
constexpr std::uint64_t kTextAddress = 0x100000000;
constexpr std::uint64_t kSlide = 0x4000;
constexpr std::uint64_t kBase = kTextAddress + kSlide;
constexpr std::array<std::uint8_t, 16> kFirstUUID = {
    0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x01};
constexpr std::array<std::uint8_t, 16> kSecondUUID = {
    0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};

// Command indexes of the valid base image.
enum : std::size_t { kPageZero, kText, kData, kUUID1, kUUID2, kLinkEdit };

// The order of these calls fixes the command indexes in the enum above, so a command added or
// moved here must be matched there. The image has a __const section in two segments and two UUIDs
// on purpose: tests depend on which of them is found first.
MachOBuilder baseImage() {
  MachOBuilder builder;
  builder.segment("__PAGEZERO", 0, kTextAddress)
      .segment("__TEXT", kTextAddress, 0x4000,
               {{"__text", 0x100000400, 0x100}, {"__const", 0x100000500, 0x20}})
      .segment("__DATA", 0x100004000, 0x4000,
               {{"__const", 0x100004000, 0x40}, {"__data", 0x100004040, 0x10}})
      .uuid(kFirstUUID)
      .uuid(kSecondUUID)
      .segment("__LINKEDIT", 0x100008000, 0x1000);
  return builder;
}

// Names in command order, duplicates included, as one of the patches creates a second __TEXT.
std::vector<std::string> segmentNames(const MachOImage& image) {
  std::vector<std::string> names;
  for (const auto& segment : image.segments()) {
    names.push_back(segment.name);
  }
  return names;
}

// Joins segment and section name, because a section name alone is ambiguous in this image.
std::vector<std::string> sectionNames(const MachOImage& image) {
  std::vector<std::string> names;
  for (const auto& section : image.sections()) {
    names.push_back(section.segment + "," + section.name);
  }
  return names;
}

// Lets the tables hold plain bytes and still compare with the reader's optional UUID; no bytes
// become no UUID.
std::optional<UUID> uuidOf(std::optional<std::array<std::uint8_t, 16>> bytes) {
  if (!bytes) {
    return std::nullopt;
  }
  return UUID{*bytes};
}

// What an undamaged walk yields. Cases that leave the walk intact reuse these lists, so a lost or
// extra entry shows up.
const std::vector<std::string> kAllSegments = {"__PAGEZERO", "__TEXT", "__DATA", "__LINKEDIT"};
const std::vector<std::string> kAllSections = {"__TEXT,__text", "__TEXT,__const", "__DATA,__const",
                                               "__DATA,__data"};

// One valid image, and a table of patches over it: what each does to the view.
TEST(MachOImageTest, HostilePatchesOverAValidImage) {
  // Stays unpatched; it serves each case as the source of fresh bytes and of command offsets.
  const MachOBuilder builder = baseImage();
  using Bytes = std::vector<std::byte>;
  const auto at = [&](std::size_t command) { return builder.offsetOf(command); };
  // Grows the buffer together with the size field at offset 20. The memory is then readable to the
  // end, so a refusal at 0x100000 comes from the size limit and not from a failed read.
  const auto padTo = [](Bytes& bytes, std::size_t commandsSize) {
    bytes.resize(MachOBuilder::kHeaderSize + commandsSize);
    put32(bytes, 20, static_cast<std::uint32_t>(commandsSize));
  };
  struct Case {
    const char* name;
    // Edits the bytes of the built image before they are mapped.
    std::function<void(Bytes&)> patch;
    // When this is false the remaining fields are not looked at, as there is no view to ask.
    bool accepted;
    std::vector<std::string> segments;
    std::vector<std::string> sections;
    std::optional<std::array<std::uint8_t, 16>> uuid;
    std::int64_t slide;
  };
  // The patches use fixed Mach-O offsets. In the header, 0 is the magic, 16 the command count and
  // 20 the size of the commands. In a segment command, 0 is the type, 4 its size, 8 the name, 64
  // the section count and 72 the first section record. Type 0x19 is a 64-bit segment: written over
  // the first UUID command, which is too short for one, it makes the walk skip that command and
  // find the second UUID. With a count of 1, the slide's walk ends at __PAGEZERO before it meets
  // __TEXT, so the slide is 0.
  const std::vector<Case> cases = {
      {"valid", [](Bytes&) {}, true, kAllSegments, kAllSections, kFirstUUID, kSlide},
      {"32-bit magic", [](Bytes& b) { put32(b, 0, 0xFEEDFACE); }, false, {}, {}, {}, 0},
      {"byte-swapped magic", [](Bytes& b) { put32(b, 0, 0xCFFAEDFE); }, false, {}, {}, {}, 0},
      {"universal magic", [](Bytes& b) { put32(b, 0, 0xBEBAFECA); }, false, {}, {}, {}, 0},
      {"ncmds 0", [](Bytes& b) { put32(b, 16, 0); }, false, {}, {}, {}, 0},
      {"sizeofcmds 0", [](Bytes& b) { put32(b, 20, 0); }, false, {}, {}, {}, 0},
      {"sizeofcmds 0xFFFFF", [&](Bytes& b) { padTo(b, 0xFFFFF); }, true, kAllSegments, kAllSections,
       kFirstUUID, kSlide},
      {"sizeofcmds 0x100000", [&](Bytes& b) { padTo(b, 0x100000); }, false, {}, {}, {}, 0},
      {"load commands past readable memory",
       [&](Bytes& b) { put32(b, 20, static_cast<std::uint32_t>(builder.commandsSize() + 1)); },
       false,
       {},
       {},
       {},
       0},
      {"cmdsize 4 ends every walk",
       [&](Bytes& b) { put32(b, at(kData) + 4, 4); },
       true,
       {"__PAGEZERO", "__TEXT"},
       {"__TEXT,__text", "__TEXT,__const"},
       {},
       kSlide},
      {"cmdsize 4 first", [&](Bytes& b) { put32(b, at(kPageZero) + 4, 4); }, true, {}, {}, {}, 0},
      // The records run over the later commands (they are not bounded by the segment's
      // cmdsize) and stop at the last one that fits the area: here the one whose bytes
      // are the first LC_UUID.
      {"a section count running off the load commands",
       [&](Bytes& b) { put32(b, at(kData) + 64, 0xFFFFFFFF); },
       true,
       kAllSegments,
       {"__TEXT,__text", "__TEXT,__const", "__DATA,__const", "__DATA,__data", "__DATA,\x1B"},
       kFirstUUID,
       kSlide},
      {"cmdsize past the area",
       [&](Bytes& b) { put32(b, at(kLinkEdit) + 4, 0x1000); },
       true,
       {"__PAGEZERO", "__TEXT", "__DATA"},
       kAllSections,
       kFirstUUID,
       kSlide},
      // Only the walk that finds the slide is bounded by ncmds.
      {"ncmds 1", [](Bytes& b) { put32(b, 16, 1); }, true, kAllSegments, kAllSections, kFirstUUID,
       0},
      {"segment command shorter than its fixed part is skipped",
       [&](Bytes& b) { put32(b, at(kUUID1), 0x19); }, true, kAllSegments, kAllSections, kSecondUUID,
       kSlide},
      {"no __TEXT", [&](Bytes& b) { putName(b, at(kText) + 8, "__TEXX"); }, true,
       std::vector<std::string>{"__PAGEZERO", "__TEXX", "__DATA", "__LINKEDIT"},
       std::vector<std::string>{"__TEXX,__text", "__TEXX,__const", "__DATA,__const",
                                "__DATA,__data"},
       kFirstUUID, 0},
      {"a later __TEXT does not move the slide",
       [&](Bytes& b) { putName(b, at(kLinkEdit) + 8, "__TEXT"); }, true,
       std::vector<std::string>{"__PAGEZERO", "__TEXT", "__DATA", "__TEXT"}, kAllSections,
       kFirstUUID, kSlide},
      {"16-byte names without a zero byte",
       [&](Bytes& b) {
         // Just the command's name is changed, yet both of its sections report the new segment.
         // The segment name is therefore taken from the enclosing command and not from the section
         // record.
         putName(b, at(kData) + 8, "__DATA_ABCDEFGHI");
         // Offset 72 is the name of the segment's first section, __const, so __data keeps its name
         // in the expected list. Both new names fill all 16 bytes, and reading must stop at the
         // field's end.
         putName(b, at(kData) + 72, "__data_abcdefghi");
       },
       true, std::vector<std::string>{"__PAGEZERO", "__TEXT", "__DATA_ABCDEFGHI", "__LINKEDIT"},
       std::vector<std::string>{"__TEXT,__text", "__TEXT,__const",
                                "__DATA_ABCDEFGHI,__data_abcdefghi", "__DATA_ABCDEFGHI,__data"},
       kFirstUUID, kSlide},
      {"ill-formed UTF-8 in a name", [&](Bytes& b) { putName(b, at(kLinkEdit) + 8, "\xFF__X"); },
       true, std::vector<std::string>{"__PAGEZERO", "__TEXT", "__DATA", "\xEF\xBF\xBD__X"},
       kAllSections, kFirstUUID, kSlide},
  };

  // A new copy of the bytes and a new task for each case keep one patch from showing up in the
  // next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::byte> bytes = builder.build();
    c.patch(bytes);
    MappedTask mapped;
    mapped.task->map(kBase, bytes);
    const auto image = MachOImage::make(mapped.memory(), kBase);
    // This has to stop the test on a mismatch, because the code below dereferences the image
    // whenever it exists.
    ASSERT_EQ(image.has_value(), c.accepted);
    if (!image) {
      continue;
    }
    EXPECT_EQ(image->slide(), c.slide);
    EXPECT_EQ(segmentNames(*image), c.segments);
    EXPECT_EQ(sectionNames(*image), c.sections);
    EXPECT_EQ(image->uuid(), uuidOf(c.uuid));
  }
}

TEST(MachOImageTest, ReportsSlidAddresses) {
  MappedTask mapped;
  mapped.task->map(kBase, baseImage().build());
  const auto image = MachOImage::make(mapped.memory(), kBase);
  ASSERT_TRUE(image);
  EXPECT_TRUE(image->isExecutable());
  EXPECT_EQ(image->baseAddress(), kBase);
  // The copied commands leave out the header: their length is the size field's value alone.
  EXPECT_EQ(image->commands().size(), baseImage().commandsSize());
  using Segment = MachOImage::Segment;
  using Section = MachOImage::Section;
  // Each address is the linked one plus 0x4000. __PAGEZERO is linked at 0, so it reports the slide
  // itself.
  EXPECT_THAT(image->segments(), ElementsAre(Segment{"__PAGEZERO", kSlide, kTextAddress},
                                             Segment{"__TEXT", 0x100004000, 0x4000},
                                             Segment{"__DATA", 0x100008000, 0x4000},
                                             Segment{"__LINKEDIT", 0x10000C000, 0x1000}));
  EXPECT_THAT(image->sections(), ElementsAre(Section{"__TEXT", "__text", 0x100004400, 0x100},
                                             Section{"__TEXT", "__const", 0x100004500, 0x20},
                                             Section{"__DATA", "__const", 0x100008000, 0x40},
                                             Section{"__DATA", "__data", 0x100008040, 0x10}));

  // Without a segment name the first section of that name wins, whatever its segment.
  EXPECT_EQ(image->section("__const"), (Section{"__TEXT", "__const", 0x100004500, 0x20}));
  EXPECT_EQ(image->section("__const", "__DATA"), (Section{"__DATA", "__const", 0x100008000, 0x40}));
  // A name that exists in another segment is no match, and the next line shows that a prefix is
  // none either.
  EXPECT_FALSE(image->section("__data", "__TEXT"));
  EXPECT_FALSE(image->section("__dat"));

  // The load commands were copied: the view does not change with the task's memory.
  mapped.task->map(kBase, std::vector<std::byte>(0x200));
  // The memory under the header is all zeros by now, so four segments can come only from the copy.
  EXPECT_EQ(image->segments().size(), 4u);
}

TEST(MachOImageTest, SlideAndAddressesWrapModulo2To64) {
  MachOBuilder builder;
  // The section's address is deliberately below the segment's, so that sliding it down passes
  // zero.
  builder.fileType(6).segment("__TEXT", 0x3000, 0x1000, {{"__text", 0x800, 0x10}});
  MappedTask mapped;
  mapped.task->map(0x1000, builder.build());
  const auto image = MachOImage::make(mapped.memory(), 0x1000);
  ASSERT_TRUE(image);
  EXPECT_FALSE(image->isExecutable());
  EXPECT_EQ(image->fileType(), 6u);
  // Loaded at 0x1000 but linked at 0x3000, so the slide is negative.
  EXPECT_EQ(image->slide(), -0x2000);
  EXPECT_EQ(image->segments().at(0).address, 0x1000u);
  // 0x800 minus 0x2000 is -0x1800, which as an unsigned 64-bit value is 0xFFFFFFFFFFFFE800.
  EXPECT_EQ(image->sections().at(0).address, 0xFFFFFFFFFFFFE800u);

  // A header that would end past the top of the address space is not read.
  EXPECT_FALSE(MachOImage::make(mapped.memory(), std::numeric_limits<std::uint64_t>::max() - 8));
}

// A task that counts the reads made of it.
class CountingTask final : public mach::TaskProvider {
 public:
  // Counts before forwarding, so a read that fails is counted too.
  bool read(std::uint64_t address, std::span<std::byte> out) override {
    ++reads;
    return inner.read(address, out);
  }
  // The image reader is tested through memory reads alone; this query and those below it answer
  // with nothing.
  std::optional<std::size_t> threadCount() override { return std::nullopt; }
  std::optional<mach::ThreadRegisters> threadState(std::size_t) override { return std::nullopt; }
  std::optional<mach::ExceptionState> exceptionState(std::size_t) override { return std::nullopt; }
  std::optional<std::uint64_t> threadId(std::size_t) override { return std::nullopt; }
  std::optional<std::string> threadName(std::size_t) override { return std::nullopt; }
  std::optional<std::uint64_t> physicalFootprint() override { return std::nullopt; }

  // Public so that a test can map memory into it directly.
  mach::SnapshotTask inner;
  int reads = 0;
};

TEST(MachOImageTest, ContentsAreReadOnlyForSizesInRange) {
  // The test keeps this pointer to reach the counter and the inner task, while the reader goes
  // through the port. The port must live to the end of the test, since contents are read after the
  // view is made.
  auto task = std::make_shared<CountingTask>();
  mach::ScopedTaskPort port(task);
  task->inner.map(kBase, baseImage().build());
  const std::vector<std::byte> data(0x10, std::byte{0x5A});
  task->inner.map(0x200000000, data);
  const auto image = MachOImage::make(TaskMemory(port.port()), kBase);
  ASSERT_TRUE(image);

  // The section is written by hand and its address is not the one in the load commands: contents
  // follow the address and size they are given. The next line asks for an address where nothing is
  // mapped, so the read fails.
  EXPECT_EQ(image->contents({"__DATA", "__data", 0x200000000, 0x10}), data);
  EXPECT_FALSE(image->contents({"__DATA", "__data", 0x300000000, 0x10}));
  // Clears the reads made so far, so that the two calls below must leave the count at zero: a size
  // of 0 and one of 0x1000000 are refused before the task is asked.
  task->reads = 0;
  EXPECT_FALSE(image->contents({"__DATA", "__data", 0x200000000, 0}));
  EXPECT_FALSE(image->contents({"__DATA", "__data", 0x200000000, 0x1000000}));
  EXPECT_EQ(task->reads, 0);
}

// The same reader over a real executable that clang and ld64.lld produced, mapped as a
// loader would, 0x1C000 bytes above its linked addresses.
class Arm64ExecutableTest : public ::testing::Test {
 protected:
  static constexpr std::uint64_t kFixtureSlide = 0x1C000;

  void SetUp() override {
    // The requirement comes first because the next line dereferences the fixture's file.
    TALVENOR_REQUIRE_ARM64_FIXTURE();
    // Points at the file the fixture holds, without owning or copying it.
    file_ = &*test::arm64Fixture().file;
    header_ = test::loadImage(*mapped_.task, *file_, kFixtureSlide);
  }

  // Overlays a 32-bit value at a file offset of the loaded header and load commands.
  void patch(std::size_t fileOffset, std::uint32_t value) {
    // Adding a file offset to the header's address is valid here because the header and load
    // commands start at the beginning of the file and are mapped in one piece.
    std::vector<std::byte> bytes(4);
    put32(bytes, 0, value);
    mapped_.task->map(header_ + fileOffset, bytes);
  }

  // GoogleTest creates a new fixture object per test, so patches never reach another test. Within
  // one test they last until they are written back.
  MappedTask mapped_;
  const test::MachOFile* file_ = nullptr;
  std::uint64_t header_ = 0;
};

TEST_F(Arm64ExecutableTest, AgreesWithTheLinkedFile) {
  const auto image = MachOImage::make(mapped_.memory(), header_);
  ASSERT_TRUE(image);
  EXPECT_TRUE(image->isExecutable());
  EXPECT_EQ(image->slide(), static_cast<std::int64_t>(kFixtureSlide));
  EXPECT_EQ(image->commands().size(), test::get32(file_->bytes, 20));

  // The expected lists come from the fixture's own parse of the file, moved up by the slide, so
  // names, sizes and order are compared as well as addresses.
  std::vector<MachOImage::Segment> segments;
  for (const auto& segment : file_->segments) {
    segments.push_back({segment.name, segment.vmaddr + kFixtureSlide, segment.vmsize});
  }
  EXPECT_EQ(image->segments(), segments);
  std::vector<MachOImage::Section> sections;
  for (const auto& section : file_->sections) {
    sections.push_back({section.segment, section.name, section.addr + kFixtureSlide, section.size});
  }
  EXPECT_EQ(image->sections(), sections);
  ASSERT_TRUE(file_->uuid);
  EXPECT_EQ(image->uuid(), uuidOf(file_->uuid));

  // The recorder's buffer survived dead-stripping in its section, with its contents.
  const auto crumbs = image->section("__talvenor", "__DATA");
  ASSERT_TRUE(crumbs);
  EXPECT_EQ(crumbs->size, 4032u);
  EXPECT_EQ(crumbs->address % 8, 0u);
  // The two lookups take their arguments in opposite order: the view wants the section name first,
  // the file the segment name.
  EXPECT_EQ(image->contents(*crumbs), file_->contents(file_->section("__DATA", "__talvenor")));
}

TEST_F(Arm64ExecutableTest, HostileVariants) {
  // The offset of the __TEXT command in the file, which is also its offset from the mapped header.
  const std::size_t text = file_->segment("__TEXT").commandOffset;
  const std::uint32_t commandsSize = test::get32(file_->bytes, 20);

  {
    SCOPED_TRACE("cmdsize 4 in the first command");
    // The first command follows the 32-byte header, and its size field is 4 bytes in. A size of 4
    // is less than a command's own 8-byte start, so each walk ends at once: __TEXT is never met
    // and the slide stays 0.
    patch(32 + 4, 4);
    const auto image = MachOImage::make(mapped_.memory(), header_);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->slide(), 0);
    EXPECT_TRUE(image->segments().empty());
    EXPECT_TRUE(image->sections().empty());
    EXPECT_FALSE(image->uuid());
    // Puts the linked value back, as the next block patches the same mapped image.
    patch(32 + 4, test::get32(file_->bytes, 32 + 4));
  }
  {
    SCOPED_TRACE("__TEXT's section count runs past the load commands");
    patch(text + 64, 0xFFFFFFFF);
    const auto image = MachOImage::make(mapped_.memory(), header_);
    ASSERT_TRUE(image);
    // __TEXT's records go on over the later commands up to the end of the area; the
    // walk then goes on with the next command and its own sections.
    const std::size_t fitting = (32 + commandsSize - (text + 72)) / 80;
    // The sections of the other segments are counted separately, since the walk advances by the
    // command's size and still reaches them. The fitting records are the 80-byte units between
    // __TEXT's first record, 72 bytes into its command, and the end of the area; a remainder
    // smaller than a record is not read.
    const auto later = static_cast<std::size_t>(
        std::count_if(file_->sections.begin(), file_->sections.end(),
                      [](const auto& section) { return section.segment != "__TEXT"; }));
    const auto sections = image->sections();
    EXPECT_EQ(sections.size(), fitting + later);
    // The last entry is the file's own last section, which shows that the walk went on after the
    // overlong run.
    EXPECT_EQ(sections.back().name, file_->sections.back().name);
    EXPECT_EQ(image->uuid(), uuidOf(file_->uuid));
    // Restores the section count, so that the refusal in the next block is due to the size field
    // alone.
    patch(text + 64, test::get32(file_->bytes, text + 64));
  }
  {
    SCOPED_TRACE("sizeofcmds 0x100000");
    // One byte more than the largest size accepted above. It is the last patch of the test, so
    // nothing has to be restored after it.
    patch(20, 0x100000);
    EXPECT_FALSE(MachOImage::make(mapped_.memory(), header_));
  }
}

}  // namespace
}  // namespace talvenor
