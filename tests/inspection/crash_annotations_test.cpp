#include "talvenor/inspection/crash_annotations.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "arm64_fixture.h"
#include "macho_builder.h"
#include "macho_loader.h"

namespace talvenor {
namespace {

using CrashAnnotations::Annotation;
using test::MachOBuilder;
using test::MappedTask;
using test::put64;

constexpr std::uint64_t kBase = 0x100000000;  // linked here: slide 0
constexpr std::uint64_t kRecord = 0x100004000;
constexpr std::uint64_t kMessage = 0x100010000;
constexpr std::uint64_t kMessage2 = 0x100011000;
constexpr std::uint64_t kSignature = 0x100012000;
constexpr std::uint64_t kEmpty = 0x100013000;
constexpr std::uint64_t kLong = 0x100020000;
// Nothing is mapped here in these tests, so a pointer with this value stands for a string that
// cannot be read.
constexpr std::uint64_t kUnmapped = 0x900000000;

// The defaults describe a complete, readable record, so a case names only the fields it changes.
struct Record {
  std::uint64_t version = 5;
  std::uint64_t message = kMessage;
  std::uint64_t signature = kSignature;
  std::uint64_t message2 = kMessage2;
  std::uint64_t abortCause = 0x2A;

  // The 64-byte record as it lies in memory.
  std::vector<std::byte> bytes() const {
    std::vector<std::byte> out(64);
    put64(out, 0, version);
    put64(out, 8, message);
    put64(out, 16, signature);
    put64(out, 24, kMessage);  // a further string, never read
    put64(out, 32, message2);
    // Bytes 40 to 55 stay zero. A section of 40 bytes ends right after message2 (32 + 8), which
    // leaves this field outside it.
    put64(out, 56, abortCause);
    return out;
  }
};

// A task holding the strings the records point to, in whole zeroed pages as a process
// would: a string is read in chunks up to the next 4096-byte boundary.
void mapStrings(mach::SnapshotTask& task) {
  // The block reaches from 0x100010000 to 0x100030000 and so lies behind all five strings, the
  // long one at 0x100020000 included. It has to be mapped first, because the strings are then laid
  // over it.
  task.map(kMessage, std::vector<std::byte>(0x20000));
  const auto text = [&](std::uint64_t at, const std::string& s) {
    // The extra byte is the terminating NUL that c_str() guarantees.
    task.map(at, s.c_str(), s.size() + 1);
  };
  text(kMessage, "the message");
  text(kMessage2, "the second message");
  text(kSignature, "the signature");
  text(kEmpty, "");
  text(kLong, std::string(5000, 'm'));
}

// An image linked at kBase whose __DATA holds one "__crash_info" section of `size`
// bytes at kRecord, over a 64-byte record.
std::optional<Annotation> annotationOf(const Record& record, std::uint64_t size) {
  MachOBuilder builder;
  builder.segment("__TEXT", kBase, 0x4000)
      .segment("__DATA", kRecord, 0x4000, {{"__crash_info", kRecord, size}});
  MappedTask mapped;
  mapped.task->map(kBase, builder.build());
  // All 64 bytes are mapped whatever `size` says, so a case with a short section is decided by the
  // declared size and not by a failing read.
  mapped.task->map(kRecord, record.bytes());
  mapStrings(*mapped.task);
  const auto image = MachOImage::make(mapped.memory(), kBase);
  if (!image) {
    // Several cases expect nullopt, so an image that fails to open has to be reported here or
    // those cases would pass for the wrong reason.
    ADD_FAILURE() << "the image did not open";
    return std::nullopt;
  }
  return CrashAnnotations::read(*image, "App");
}

TEST(CrashAnnotationsTest, ReadsTheRecord) {
  struct Case {
    const char* name;
    Record record;
    std::uint64_t size;
    std::optional<Annotation> expected;
  };
  // A string is cut at 4096 bytes, so this is what remains of the 5000 bytes at kLong.
  const std::string longText(4096, 'm');
  // The accepted sizes start at 40 bytes, the end of message2, and the accepted versions at 4. An
  // annotation needs at least one message with text in it; a signature or an abort cause does not
  // suffice. Once there is one, the other fields are kept as found: an empty string stays "",
  // while a null or unreadable pointer gives nullopt.
  const std::vector<Case> cases = {
      {"64-byte record",
       {},
       64,
       Annotation{"App", "the message", "the second message", "the signature", 0x2A}},
      {"40 bytes: no abort cause",
       {},
       40,
       Annotation{"App", "the message", "the second message", "the signature", 0}},
      {"39 bytes", {}, 39, std::nullopt},
      {"above 0xFFFFFF bytes", {}, 0x1000000, std::nullopt},
      {"version 3", {.version = 3}, 64, std::nullopt},
      {"version 4",
       {.version = 4},
       64,
       Annotation{"App", "the message", "the second message", "the signature", 0x2A}},
      {"no upper bound on the version",
       {.version = 1000},
       64,
       Annotation{"App", "the message", "the second message", "the signature", 0x2A}},
      {"signature and abort cause alone", {.message = 0, .message2 = 0}, 64, std::nullopt},
      {"both messages empty", {.message = kEmpty, .message2 = kEmpty}, 64, std::nullopt},
      {"empty message, second message",
       {.message = kEmpty},
       64,
       Annotation{"App", "", "the second message", "the signature", 0x2A}},
      {"unreadable message, second message",
       {.message = kUnmapped, .signature = 0},
       64,
       Annotation{"App", std::nullopt, "the second message", std::nullopt, 0x2A}},
      {"message alone",
       {.signature = kUnmapped, .message2 = 0},
       64,
       Annotation{"App", "the message", std::nullopt, std::nullopt, 0x2A}},
      {"a 5000-byte message is cut",
       {.message = kLong, .message2 = 0},
       64,
       Annotation{"App", longText, std::nullopt, "the signature", 0x2A}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(annotationOf(c.record, c.size), c.expected);
  }
}

TEST(CrashAnnotationsTest, OnlyTheFirstSectionOfThatNameCountsInAnySegment) {
  constexpr std::uint64_t kSecond = kRecord + 0x100;
  MachOBuilder builder;
  // The first section is listed under __TEXT although its address lies in __DATA's range: the
  // order of the segments decides, not the segment's name.
  builder.segment("__TEXT", kBase, 0x4000, {{"__crash_info", kRecord, 64}})
      .segment("__DATA", kRecord, 0x4000, {{"__crash_info", kSecond, 64}});
  MappedTask mapped;
  mapped.task->map(kBase, builder.build());
  mapped.task->map(kRecord, Record{}.bytes());
  // With an empty first message, this record would give "" in place of "the message", so the
  // result tells which of the two was read.
  mapped.task->map(kSecond, Record{.message = kEmpty}.bytes());
  mapStrings(*mapped.task);
  auto image = MachOImage::make(mapped.memory(), kBase);
  ASSERT_TRUE(image);
  EXPECT_EQ(CrashAnnotations::read(*image, "App"),
            (Annotation{"App", "the message", "the second message", "the signature", 0x2A}));

  // An unusable first section is not passed over for the second.
  mapped.task->map(kRecord, Record{.version = 3}.bytes());
  EXPECT_FALSE(CrashAnnotations::read(*image, "App"));
}

TEST(CrashAnnotationsTest, ReadsEveryImageThatOpens) {
  constexpr std::uint64_t kOther = 0x200000000;
  MachOBuilder annotated;
  annotated.segment("__TEXT", kBase, 0x4000)
      .segment("__DATA", kRecord, 0x4000, {{"__crash_info", kRecord, 64}});
  MachOBuilder plain;
  plain.segment("__TEXT", kOther, 0x4000);
  MappedTask mapped;
  mapped.task->map(kBase, annotated.build());
  mapped.task->map(kRecord, Record{}.bytes());
  mapped.task->map(kOther, plain.build());
  mapped.task->map(kUnmapped - 0x1000, std::vector<std::byte>(64));  // not a Mach-O header
  mapStrings(*mapped.task);

  // The entries that fail come before and between the good ones, to show that none of them ends
  // the loop: "Zeros" and "Missing" do not open, and "Plain" opens but has no record. Results keep
  // the order of the list, and an address listed twice is read twice, each time under the name of
  // its own entry.
  const auto annotations = CrashAnnotations::read({{"Zeros", kUnmapped - 0x1000},
                                                   {"Missing", kUnmapped},
                                                   {"App", kBase},
                                                   {"Plain", kOther},
                                                   {"Again", kBase}},
                                                  mapped.memory());
  const Annotation expected{"App", "the message", "the second message", "the signature", 0x2A};
  Annotation again = expected;
  again.image = "Again";
  EXPECT_EQ(annotations, (std::vector<Annotation>{expected, again}));
}

// The record of a real executable built at test time. The linker stores the record's
// pointers as unslid addresses and leaves their rebasing to the loader, so after
// mapping the file at a slide the test rebases them as the loader would.
TEST(CrashAnnotationsTest, ReadsTheRecordOfARealExecutable) {
  TALVENOR_REQUIRE_ARM64_FIXTURE();
  const test::MachOFile& file = *test::arm64Fixture().file;
  // The slide is not zero, so a reader that used the section's unslid address would miss the
  // record.
  constexpr std::uint64_t kSlide = 0x1C000;
  MappedTask mapped;
  const std::uint64_t header = test::loadImage(*mapped.task, file, kSlide);

  const auto& info = file.section("__DATA", "__crash_info");
  std::vector<std::byte> record = file.contents(info);
  ASSERT_GE(record.size(), 64u);
  const auto& text = file.segment("__TEXT");
  // These are the offsets of message, signature and message2. The pointer at offset 24 is never
  // read and can stay unslid.
  for (const std::size_t offset : {std::size_t{8}, std::size_t{16}, std::size_t{32}}) {
    // Linkers can also store such pointers as chained fixups, whose bits are not a plain address;
    // adding the slide to those would give nonsense, so the range is checked first.
    const std::uint64_t pointer = test::get64(record, offset);
    ASSERT_TRUE(pointer >= text.vmaddr && pointer < text.vmaddr + text.vmsize)
        << "the linker did not store a plain unslid address at offset " << offset;
    put64(record, offset, pointer + kSlide);
  }
  // Replaces the record that loadImage mapped, at its slid address.
  mapped.task->map(info.addr + kSlide, record);

  const auto image = MachOImage::make(mapped.memory(), header);
  ASSERT_TRUE(image);
  const Annotation expected{"fixture", test::kFixtureMessage, test::kFixtureMessage2,
                            test::kFixtureSignature, test::kFixtureAbortCause};
  EXPECT_EQ(CrashAnnotations::read(*image, "fixture"), expected);
  // Sixteen bytes into the header there is no Mach-O magic number, so the first entry adds nothing
  // to the result.
  EXPECT_EQ(
      CrashAnnotations::read({{"nothing", header + 0x10}, {"fixture", header}}, mapped.memory()),
      std::vector<Annotation>{expected});
}

}  // namespace
}  // namespace talvenor
