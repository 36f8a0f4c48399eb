#include "talvenor/inspection/frame_resolution.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace talvenor {
namespace {

using Image = TalvenorReport::Image;
using Symbols = std::vector<TalvenorReport::Symbol>;
using Addresses = std::vector<std::uint64_t>;

// The flag is off by default, so frames can be dropped only in tests that ask for it.
ThreadSnapshot snapshot(Addresses frames, bool secondFrameIsLinkRegister = false) {
  ThreadSnapshot thread;
  thread.frames = std::move(frames);
  thread.secondFrameIsLinkRegister = secondFrameIsLinkRegister;
  return thread;
}

// The second member stays empty because no test here looks at it. Callers list their images by
// ascending base, the order that attribution relies on.
Image image(std::uint64_t base, std::uint64_t size, std::string path = "image") {
  return Image{std::move(path), std::nullopt, base, size};
}

// A symbolication service answering from a table (an empty list for an unknown address)
// that records what it was asked.
struct FakeSymbolication {
  // Keyed by the exact frame address; there is no nearest match, so 0x104 needs its own entry even
  // if it lies in the same function as 0x100.
  std::map<std::uint64_t, Symbols> table;
  // When set, no more than this many lists are answered.
  std::optional<std::size_t> answerLimit;
  // One entry per call, which lets a test check the number of calls as well as the addresses and
  // their order.
  std::vector<Addresses> calls;

  // The returned function holds a pointer to this object, so the fake must outlive each resolve
  // call that uses it.
  FrameResolution::Symbolicate function() {
    return [this](const Addresses& addresses) {
      calls.push_back(addresses);
      std::vector<Symbols> lists;
      for (std::uint64_t address : addresses) {
        // Stopping here gives the remaining addresses no list at all, whereas an address missing
        // from the table gets an empty one. With a limit of 1, three addresses yield one list.
        if (answerLimit && lists.size() == *answerLimit) {
          break;
        }
        const auto found = table.find(address);
        lists.push_back(found == table.end() ? Symbols{} : found->second);
      }
      return lists;
    };
  }
};

// Keeps the order of the names, which matters because the last symbol of a list decides whether a
// link-register frame is dropped.
Symbols named(std::initializer_list<const char*> names) {
  Symbols symbols;
  for (const char* name : names) {
    TalvenorReport::Symbol symbol;
    symbol.name = name;
    symbols.push_back(symbol);
  }
  return symbols;
}

// Reduces a frame to the names of its symbols, in order, so that the other symbol fields play no
// part in a comparison.
std::vector<std::string> symbolNames(const TalvenorReport::Frame& frame) {
  std::vector<std::string> names;
  for (const auto& symbol : frame.symbols) {
    names.push_back(symbol.name);
  }
  return names;
}

// Lists the addresses that are left in a thread, which shows both what was dropped and that the
// rest kept its order.
Addresses addressesOf(const TalvenorReport::Thread& thread) {
  Addresses addresses;
  for (const auto& frame : thread.frames) {
    addresses.push_back(frame.address);
  }
  return addresses;
}

TEST(FrameResolutionTest, AttributesToTheLastImageNotAboveTheAddressOnly) {
  // A (100, 800) and B (200, 100): B is the candidate for everything from 200 up.
  const std::vector<Image> images = {image(100, 800, "A"), image(200, 100, "B")};
  // For 400 the last base not above it is 200; the offset of 200 is beyond B's size of 100, so the
  // answer is none, although A spans 100 to 899.
  const struct {
    std::uint64_t address;
    std::optional<std::size_t> image;
  } cases[] = {
      {250, 1},             // inside B
      {400, std::nullopt},  // A covers it, but B is the candidate and does not
      {90, std::nullopt},   // below every base
      {100, 0},             // A's base belongs to A
      {199, 0},
      {200, 1},
      {299, 1},
      {300, std::nullopt},  // B's end is exclusive
      {0, std::nullopt},
      {UINT64_MAX, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(FrameResolution::attribute(c.address, images), c.image);
  }
  // Without images there is no candidate. The next two lines meet the end of a single image: 100
  // plus 800 is 900, which is outside, and 899 is the last address inside.
  EXPECT_EQ(FrameResolution::attribute(150, {}), std::nullopt);
  EXPECT_EQ(FrameResolution::attribute(900, {image(100, 800)}), std::nullopt);
  EXPECT_EQ(FrameResolution::attribute(899, {image(100, 800)}), 0U);
}

TEST(FrameResolutionTest, OfImagesWithTheSameBaseTheLaterIsTheCandidate) {
  // Sorted stably, equal bases stay in the caller's order.
  const std::vector<Image> images = {image(100, 50, "first"), image(100, 10, "second"),
                                     image(500, 10)};
  // Both images at 100 start at or below 105, and the later one wins with an offset of 5 in a size
  // of 10.
  EXPECT_EQ(FrameResolution::attribute(105, images), 1U);
  // The later one does not cover 120, and the earlier one is not tried.
  EXPECT_EQ(FrameResolution::attribute(120, images), std::nullopt);
}

TEST(FrameResolutionTest, AnImageReachingPastTheTopOfTheAddressSpaceCoversItsAddresses) {
  // Base plus size wraps around to 0x1000, so a test against a computed end would reject the
  // image's own addresses. The expected results need the offset, 0xFFF for the highest address, to
  // be compared with the size instead.
  const std::uint64_t base = 0xFFFFFFFFFFFFF000;
  const std::vector<Image> images = {image(0x1000, 0x1000), image(base, 0x2000)};
  EXPECT_EQ(FrameResolution::attribute(UINT64_MAX, images), 1U);
  EXPECT_EQ(FrameResolution::attribute(base, images), 1U);
  EXPECT_EQ(FrameResolution::attribute(base - 1, images), std::nullopt);

  FakeSymbolication symbolication;
  const auto result = FrameResolution::resolve({snapshot({UINT64_MAX})}, images, std::nullopt,
                                               symbolication.function());
  ASSERT_EQ(result.threads.size(), 1U);
  // The frame lies in the image at position 1 of the caller's list, but that is the first used
  // image, so its index is 0.
  EXPECT_EQ(result.threads[0].frames[0].imageIndex, 0);
  EXPECT_EQ(result.threads[0].frames[0].offsetInImage, 0xFFFU);
  EXPECT_EQ(result.usedImages, (std::vector<std::size_t>{1}));
}

TEST(FrameResolutionTest, FramesCarryTheDenseIndexAndOffsetOfTheirImage) {
  // Eight images; frames fall into those at positions 7, 2 and 5, and 0x210 lies at the end
  // of image 1 (at 0x200, size 0x10).
  std::vector<Image> images;
  // The bases run from 0x100 to 0x800 with a gap of 0x80 after each image, so image k starts at
  // 0x100 times k + 1.
  for (std::uint64_t k = 0; k < 8; ++k) {
    images.push_back(image(0x100 + k * 0x100, 0x80, "image" + std::to_string(k)));
  }
  images[1] = image(0x200, 0x10, "image1");
  FakeSymbolication symbolication;
  const auto result = FrameResolution::resolve(
      {snapshot({0x800, 0x350}), snapshot({0x600, 0x37F, 0x210}), snapshot({})}, images,
      std::nullopt, symbolication.function());

  // The positions are in ascending order, not in order of first use: image 7 is met first and
  // still comes last.
  EXPECT_EQ(result.usedImages, (std::vector<std::size_t>{2, 5, 7}));
  ASSERT_EQ(result.threads.size(), 3U);
  const struct {
    std::size_t thread, frame;
    std::uint64_t address;
    // An index into usedImages: image 2 becomes 0, image 5 becomes 1 and image 7 becomes 2. A
    // frame outside every image has neither an index nor an offset.
    std::optional<std::int64_t> imageIndex;
    std::optional<std::uint64_t> offset;
  } cases[] = {
      {0, 0, 0x800, 2, 0},                        // image 7
      {0, 1, 0x350, 0, 0x50},                     // image 2
      {1, 0, 0x600, 1, 0},                        // image 5
      {1, 1, 0x37F, 0, 0x7F},                     // image 2 again, from another thread
      {1, 2, 0x210, std::nullopt, std::nullopt},  // past image 1's end
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "thread " << c.thread << " frame " << c.frame);
    const auto& frame = result.threads[c.thread].frames.at(c.frame);
    EXPECT_EQ(frame.address, c.address);
    EXPECT_EQ(frame.imageIndex, c.imageIndex);
    EXPECT_EQ(frame.offsetInImage, c.offset);
  }
  // A thread without frames keeps its record, so thread positions still match the snapshots.
  EXPECT_TRUE(result.threads[2].frames.empty());

  // The listed images must follow the order of usedImages, since the frames' indexes are used to
  // look them up in this list.
  const auto listed = FrameResolution::reportImages(result.usedImages, images);
  std::vector<std::string> paths;
  for (const auto& entry : listed) {
    paths.push_back(entry.path);
  }
  EXPECT_EQ(paths, (std::vector<std::string>{"image2", "image5", "image7"}));
}

TEST(FrameResolutionTest, TheExecutableIsListedWithoutFramesAndNothingElseIs) {
  const std::vector<Image> images = {image(0x100, 0x10), image(0x200, 0x10)};
  FakeSymbolication symbolication;
  // Address 0x50 is below both bases, so no frame uses an image and the single entry comes from
  // the executable's position, 1.
  EXPECT_EQ(
      FrameResolution::resolve({snapshot({0x50})}, images, 1, symbolication.function()).usedImages,
      (std::vector<std::size_t>{1}));
  EXPECT_TRUE(
      FrameResolution::resolve({snapshot({0x50})}, images, std::nullopt, symbolication.function())
          .usedImages.empty());
}

TEST(FrameResolutionTest, ThreadRecordsFollowTheSnapshots) {
  ThreadSnapshot first = snapshot({0x10});
  first.id = 77;
  first.name = "main";
  // Registers are handed through by name and value; they are compared as a whole below.
  first.registers = {{"pc", 0x10}, {"exception", 1}};
  ThreadSnapshot second = snapshot({});
  second.id = 78;
  FakeSymbolication symbolication;
  const auto result =
      FrameResolution::resolve({first, second}, {}, std::nullopt, symbolication.function());
  ASSERT_EQ(result.threads.size(), 2U);
  for (std::size_t j = 0; j < 2; ++j) {
    SCOPED_TRACE(j);
    const auto& thread = result.threads[j];
    // The index is the position among the snapshots and is independent of the thread's id.
    // Resolution marks no thread as crashed and sets no queue name.
    EXPECT_EQ(thread.index, static_cast<std::int64_t>(j));
    EXPECT_FALSE(thread.isCrashed);
    EXPECT_EQ(thread.queueName, std::nullopt);
  }
  EXPECT_EQ(result.threads[0].id, 77U);
  EXPECT_EQ(result.threads[0].name, "main");
  EXPECT_EQ(result.threads[0].registers, first.registers);
  EXPECT_EQ(result.threads[1].id, 78U);
  EXPECT_EQ(result.threads[1].name, std::nullopt);
}

TEST(FrameResolutionTest, SymbolicatesEveryDistinctAddressOnceInOneCall) {
  FakeSymbolication symbolication;
  // The entry for 0x300 has two symbols, to show that a list arrives complete and in order; 0x200
  // has no entry on purpose.
  symbolication.table = {{0x300, named({"inlined", "shared"})}, {0x100, named({"first"})}};
  const std::vector<Image> images = {image(0x100, 0x1000)};
  const auto result =
      FrameResolution::resolve({snapshot({0x300, 0x100, 0x300}), snapshot({0x200, 0x300})}, images,
                               std::nullopt, symbolication.function());

  ASSERT_EQ(symbolication.calls.size(), 1U);
  // Five frames hold three distinct addresses, and these are requested in ascending order rather
  // than in stack order.
  EXPECT_EQ(symbolication.calls[0], (Addresses{0x100, 0x200, 0x300}));
  ASSERT_EQ(result.threads.size(), 2U);
  // The shared address carries the same symbols and image in both threads.
  for (const auto& frame :
       {result.threads[0].frames[0], result.threads[0].frames[2], result.threads[1].frames[1]}) {
    EXPECT_EQ(symbolNames(frame), (std::vector<std::string>{"inlined", "shared"}));
    EXPECT_EQ(frame.imageIndex, 0);
    EXPECT_EQ(frame.offsetInImage, 0x200U);
  }
  EXPECT_EQ(symbolNames(result.threads[0].frames[1]), std::vector<std::string>{"first"});
  // An address without symbols keeps its frame; just the symbol list is empty.
  EXPECT_TRUE(result.threads[1].frames[0].symbols.empty());
}

TEST(FrameResolutionTest, SymbolicationIsCalledOnceEvenWithoutAddresses) {
  for (const auto& snapshots :
       {std::vector<ThreadSnapshot>{}, std::vector<ThreadSnapshot>{snapshot({}), snapshot({})}}) {
    SCOPED_TRACE(snapshots.size());
    FakeSymbolication symbolication;
    const auto result =
        FrameResolution::resolve(snapshots, {image(0x100, 0x10)}, 0, symbolication.function());
    // The expected value is one call with an empty address list, not an empty list of calls.
    EXPECT_EQ(symbolication.calls, std::vector<Addresses>{Addresses{}});
    EXPECT_EQ(result.threads.size(), snapshots.size());
    // With no frames at all, image 0 is listed because it was passed as the executable.
    EXPECT_EQ(result.usedImages, std::vector<std::size_t>{0});
  }
}

TEST(FrameResolutionTest, SymbolListsPairWithAddressesByPosition) {
  const struct {
    const char* label;
    std::vector<Symbols> answer;
    std::vector<std::vector<std::string>> names;  // per frame 0x10, 0x20
  } cases[] = {
      {"one list short", {named({"a"})}, {{"a"}, {}}},
      {"none", {}, {{}, {}}},
      {"surplus ignored", {named({"a"}), named({"b"}), named({"c"})}, {{"a"}, {"b"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The frames are given as 0x20, 0x10, but the request is sorted, so the first list belongs to
    // 0x10, which is frame 1. That is why the two checks below are crossed. In the row that is one
    // list short, 0x20 is the address left without symbols.
    const auto result = FrameResolution::resolve({snapshot({0x20, 0x10})}, {}, std::nullopt,
                                                 [&](const Addresses&) { return c.answer; });
    ASSERT_EQ(result.threads[0].frames.size(), 2U);
    EXPECT_EQ(symbolNames(result.threads[0].frames[1]), c.names[0]);
    EXPECT_EQ(symbolNames(result.threads[0].frames[0]), c.names[1]);
  }
}

TEST(FrameResolutionTest, DropsTheLinkRegisterFrameOnlyWhenItNamesTheSameFunction) {
  // The second frame goes away when the flag is set, both addresses have symbols and the last
  // names are equal; each row that keeps all three frames breaks one or more of these conditions.
  // The third frame, 0x200, is there to show that the drop stops after one frame.
  const struct {
    const char* label;
    bool flag;
    std::map<std::uint64_t, Symbols> table;
    std::optional<std::size_t> answerLimit;
    Addresses expected;
  } cases[] = {
      {"flag set, same last name",
       true,
       {{0x100, named({"f"})}, {0x104, named({"f"})}},
       std::nullopt,
       {0x100, 0x200}},
      {"only the last symbols are compared",
       true,
       {{0x100, named({"inl", "f"})}, {0x104, named({"other", "f"})}},
       std::nullopt,
       {0x100, 0x200}},
      {"flag clear",
       false,
       {{0x100, named({"f"})}, {0x104, named({"f"})}},
       std::nullopt,
       {0x100, 0x104, 0x200}},
      {"different name",
       true,
       {{0x100, named({"f"})}, {0x104, named({"g"})}},
       std::nullopt,
       {0x100, 0x104, 0x200}},
      {"same first but different last",
       true,
       {{0x100, named({"f", "x"})}, {0x104, named({"f", "y"})}},
       std::nullopt,
       {0x100, 0x104, 0x200}},
      {"names compared exactly",
       true,
       {{0x100, named({"f"})}, {0x104, named({"F"})}},
       std::nullopt,
       {0x100, 0x104, 0x200}},
      {"empty list for the second address",
       true,
       {{0x100, named({""})}},
       std::nullopt,
       {0x100, 0x104, 0x200}},
      {"no symbols at all", true, {}, std::nullopt, {0x100, 0x104, 0x200}},
      // Only 0x100 gets a list: the second frame has none, so it stays.
      {"fewer symbol lists than addresses",
       true,
       {{0x100, named({"f"})}, {0x104, named({"f"})}},
       1,
       {0x100, 0x104, 0x200}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FakeSymbolication symbolication;
    symbolication.table = c.table;
    symbolication.answerLimit = c.answerLimit;
    // The images are left out because the decision depends on the flag and the symbols alone.
    const auto result = FrameResolution::resolve({snapshot({0x100, 0x104, 0x200}, c.flag)}, {},
                                                 std::nullopt, symbolication.function());
    EXPECT_EQ(addressesOf(result.threads.at(0)), c.expected);
    // The dropped address was still symbolicated.
    EXPECT_EQ(symbolication.calls, std::vector<Addresses>{(Addresses{0x100, 0x104, 0x200})});
  }
}

TEST(FrameResolutionTest, ADroppedFrameKeepsItsImageListed) {
  // The link-register frame is the only one in image 1: it is dropped, but the image stays.
  FakeSymbolication symbolication;
  // Both addresses end in the same name, so the second frame is dropped even though it lies in
  // another image.
  symbolication.table = {{0x100, named({"f"})}, {0x900, named({"f"})}};
  const std::vector<Image> images = {image(0x100, 0x10), image(0x900, 0x10)};
  const auto result = FrameResolution::resolve({snapshot({0x100, 0x900}, true)}, images,
                                               std::nullopt, symbolication.function());
  EXPECT_EQ(addressesOf(result.threads[0]), Addresses{0x100});
  // The used images are those of the frames as captured. Collecting them after the drop would lose
  // position 1 here.
  EXPECT_EQ(result.usedImages, (std::vector<std::size_t>{0, 1}));
}

TEST(FrameResolutionTest, ASingleFrameWithTheFlagSetIsKept) {
  FakeSymbolication symbolication;
  symbolication.table = {{0x100, named({"f"})}};
  // The first thread has no second frame to compare, so the flag must not lead to a read past the
  // end of its frames.
  const auto result =
      FrameResolution::resolve({snapshot({0x100}, true), snapshot({0x100, 0x100}, true)}, {},
                               std::nullopt, symbolication.function());
  EXPECT_EQ(addressesOf(result.threads[0]), Addresses{0x100});
  // A repeated address names the same function as itself.
  EXPECT_EQ(addressesOf(result.threads[1]), Addresses{0x100});
}

}  // namespace
}  // namespace talvenor
