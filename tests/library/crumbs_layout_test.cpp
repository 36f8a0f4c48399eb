/*
 * Builds crumbs buffers byte by byte and checks what the decoder makes of them, so the layout is
 * tested without the recorder. A chained builder starts from a valid header, a test then plants a
 * counter, texts or one wrong byte, and decode() hands the bytes over. An absent result means that
 * the header was refused, while a present but empty one means a good buffer with nothing recorded.
 */
#include "talvenor/crumbs_layout.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace talvenor {
namespace {

using Crumbs = TalvenorReport::Crumbs;

// A crumbs buffer of any geometry, written field by field.
class Buffer {
 public:
  // The default size is exactly what the geometry needs: 192 + 160 * 24 = 4032. Size and geometry
  // are separate arguments so that a test can make them disagree.
  explicit Buffer(std::uint32_t width = 160, std::uint32_t count = 24, std::size_t size = 4032)
      : bytes_(size), width_(width) {
    const std::string magic = "TALVENOR";
    for (std::size_t i = 0; i < magic.size(); ++i) {
      bytes_.at(i) = static_cast<std::byte>(magic[i]);
    }
    put32(8, 1);
    put32(12, width);
    put32(16, count);
  }

  Buffer& put32(std::size_t offset, std::uint32_t value) {
    // Shifting gives little-endian bytes on every host, where copying the integer's memory would
    // not: 160 becomes A0 00 00 00.
    for (std::size_t i = 0; i < 4; ++i) {
      bytes_.at(offset + i) = static_cast<std::byte>(value >> (8 * i));
    }
    return *this;
  }
  Buffer& counter(std::uint32_t n) { return put32(20, n); }
  Buffer& text(std::size_t offset, const std::string& text) {
    // Writes no terminator: a short text ends at the zeros the vector was created with. A text
    // that would leave the buffer makes at() throw.
    for (std::size_t i = 0; i < text.size(); ++i) {
      bytes_.at(offset + i) = static_cast<std::byte>(text[i]);
    }
    return *this;
  }
  Buffer& runID(const std::string& id) { return text(24, id); }
  Buffer& screen(const std::string& name) { return text(64, name); }
  Buffer& slot(std::size_t s, const std::string& line) { return text(192 + width_ * s, line); }
  Buffer& set(std::size_t offset, std::byte value) {
    bytes_.at(offset) = value;
    return *this;
  }

  std::optional<Crumbs> decode() const { return TalvenorCrumbsLayout::decode(bytes_); }

 private:
  std::vector<std::byte> bytes_;
  std::size_t width_;
};

TEST(CrumbsLayoutTest, InitialBufferDecodesToNothing) {
  // A refused buffer would give an empty optional, which is unequal to Crumbs{}, so this also
  // proves that the header is accepted.
  EXPECT_EQ(Buffer().decode(), Crumbs{});
  EXPECT_EQ(TalvenorCrumbsLayout::magic, 0x524F4E45564C4154u);
}

TEST(CrumbsLayoutTest, RebuildsTheRingOldestFirst) {
  Buffer buffer;
  for (std::size_t s = 0; s < 24; ++s) {
    buffer.slot(s, "slot " + std::to_string(s));
  }
  const auto slots = [](std::vector<int> indexes) {
    std::vector<std::string> lines;
    for (int s : indexes) {
      lines.push_back("slot " + std::to_string(s));
    }
    return lines;
  };
  const auto range = [](int from, int to) {
    std::vector<int> indexes;
    for (int s = from; s <= to; ++s) {
      indexes.push_back(s);
    }
    return indexes;
  };
  const auto join = [](std::vector<int> a, const std::vector<int>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    std::uint32_t n;
    std::vector<std::string> lines;
  };
  // The line appended when the counter was k sits in slot k mod 24. At 25 the newest line has
  // therefore replaced slot 0 and the oldest is in slot 1; at 50 the oldest is in slot 50 mod 24 =
  // 2.
  const std::vector<Case> cases = {
      {0, {}},
      {3, slots({0, 1, 2})},
      {24, slots(range(0, 23))},
      {25, slots(join(range(1, 23), {0}))},
      {50, slots(join(range(2, 23), {0, 1}))},
      // The counter wraps at 2^32; 0xFFFFFFFF mod 24 is 15.
      {0xFFFFFFFF, slots(join(range(15, 23), range(0, 14)))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    const auto crumbs = buffer.counter(c.n).decode();
    ASSERT_TRUE(crumbs);
    EXPECT_EQ(crumbs->lines, c.lines);
  }
}

TEST(CrumbsLayoutTest, FieldsEndAtTheirZeroOrTheirWidth) {
  const auto crumbs = Buffer()
                          .runID(std::string(40, 'r'))
                          .screen(std::string(128, 's'))
                          .slot(0, std::string(160, 'a'))
                          .slot(1, "")
                          .slot(2, std::string("ab\0cd", 5))
                          .counter(3)
                          .decode();
  ASSERT_TRUE(crumbs);
  // Full fields do not run into their neighbours.
  EXPECT_EQ(crumbs->runID, std::string(40, 'r'));
  EXPECT_EQ(crumbs->screen, std::string(128, 's'));
  EXPECT_EQ(crumbs->lines, (std::vector<std::string>{std::string(160, 'a'), "", "ab"}));
}

TEST(CrumbsLayoutTest, RepairsIllFormedText) {
  const auto crumbs =
      Buffer().runID("id\xFF").screen("\xC3").slot(0, "caf\xC3\xA9 \xE2\x82").counter(1).decode();
  ASSERT_TRUE(crumbs);
  EXPECT_EQ(crumbs->runID, "id\xEF\xBF\xBD");
  EXPECT_EQ(crumbs->screen, "\xEF\xBF\xBD");
  EXPECT_EQ(crumbs->lines, std::vector<std::string>{"caf\xC3\xA9 \xEF\xBF\xBD"});
}

TEST(CrumbsLayoutTest, RefusesBuffersThatDoNotHoldTheirHeader) {
  struct Case {
    const char* name;
    Buffer buffer;
  };
  // In 32-bit arithmetic 0xFFFFFFFF * 0xFFFFFFFF wraps to 1, so the slots would seem to fit into
  // 4032 bytes; the size check has to be done in a wider type. The 1191 bytes are one short of 192
  // + 100 * 10.
  std::vector<Case> cases = {
      {"4031 bytes", Buffer(160, 24, 4031)},
      {"the header alone", Buffer(160, 24, 24)},
      {"W 100 and L 10 in 1191 bytes", Buffer(100, 10, 1191)},
      {"W and L 0xFFFFFFFF", Buffer(0xFFFFFFFF, 0xFFFFFFFF)},
      {"W 0", Buffer(0, 24)},
      {"L 0", Buffer(160, 0)},
      {"version 2", Buffer().put32(8, 2)},
      {"version 0", Buffer().put32(8, 0)},
  };
  for (std::size_t i = 0; i < 8; ++i) {
    cases.push_back({"magic off by one byte", Buffer().set(i, std::byte{'X'})});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.buffer.decode());
  }
  EXPECT_FALSE(TalvenorCrumbsLayout::decode(std::vector<std::byte>(23)));
}

TEST(CrumbsLayoutTest, TakesTheGeometryFromTheHeader) {
  Buffer buffer(100, 10, 1192);
  for (std::size_t s = 0; s < 10; ++s) {
    buffer.slot(s, std::string(100, static_cast<char>('a' + s)));
  }
  const auto crumbs = buffer.counter(11).decode();
  ASSERT_TRUE(crumbs);
  // Eleven appends to ten slots put the newest line back into slot 0, so the list runs from slot
  // 1, filled with 'b', round to slot 0, filled with 'a'.
  ASSERT_EQ(crumbs->lines.size(), 10u);
  EXPECT_EQ(crumbs->lines.front(), std::string(100, 'b'));
  EXPECT_EQ(crumbs->lines.back(), std::string(100, 'a'));
}

}  // namespace
}  // namespace talvenor
