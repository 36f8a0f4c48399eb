/*
 * Drives the recorder through its C functions and its C++ wrapper, and checks the outcome both in
 * the raw bytes of the buffer and through snapshot(). The buffer is one global that the tests
 * share, so its contents are saved during static initialization and the fixture copies them back
 * before each of its tests. The offsets written out here, 20 for the counter and 192 + 160 * s for
 * slot s, have to match the recorder's layout.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "talvenor/crumbs.h"
#include "talvenor/talvenor_crumbs.h"

#if defined(__ELF__)
// The linker's bounds of the section the buffer is placed in.
extern "C" unsigned char __start___talvenor[];
// The linker defines such a pair of symbols by itself for a section whose name is a valid C
// identifier, here __talvenor, so no definition exists in the sources.
extern "C" unsigned char __stop___talvenor[];
#endif

namespace talvenor {
namespace {

using Crumbs = TalvenorReport::Crumbs;

// The buffer is process-wide. These are taken before main, so before any test can have
// touched it, whatever order the tests run in.
const std::vector<unsigned char> initialBytes(talvenor_crumbs,
                                              talvenor_crumbs + TALVENOR_CRUMBS_SIZE);
const Crumbs initialSnapshot = TalvenorCrumbs::snapshot();

std::uint32_t little32(const unsigned char* bytes) {
  // Each byte is widened before the shift, because a plain unsigned char would be promoted to int
  // and a high byte shifted by 24 would reach the sign bit.
  return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
         std::uint32_t{bytes[3]} << 24;
}

TEST(CrumbsRecorderInitialTest, BufferCarriesItsInitialContents) {
  EXPECT_EQ(initialSnapshot, Crumbs{});
  EXPECT_EQ(std::string(initialBytes.begin(), initialBytes.begin() + 8), "TALVENOR");
  EXPECT_EQ(little32(&initialBytes[8]), 1u);
  EXPECT_EQ(little32(&initialBytes[12]), 160u);
  EXPECT_EQ(little32(&initialBytes[16]), 24u);
  EXPECT_TRUE(std::all_of(initialBytes.begin() + 20, initialBytes.end(),
                          [](unsigned char b) { return b == 0; }));

  EXPECT_EQ(talvenor_crumbs_pointer(), talvenor_crumbs);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(talvenor_crumbs) % 8, 0u);
#if defined(__ELF__)
  EXPECT_GE(talvenor_crumbs, __start___talvenor);
  EXPECT_LE(talvenor_crumbs + TALVENOR_CRUMBS_SIZE, __stop___talvenor);
#endif
}

// Each test starts from the initial contents.
class CrumbsRecorderTest : public ::testing::Test {
 protected:
  // Restores the header and the counter as well as the texts, which undoes the version byte and
  // the counter that single tests overwrite. No other thread may be using the buffer at this
  // point.
  void SetUp() override { std::copy(initialBytes.begin(), initialBytes.end(), talvenor_crumbs); }

  static std::uint32_t counter() { return little32(talvenor_crumbs + 20); }
  static std::string slot(std::size_t s) {
    // Reads up to the first zero byte. That stays inside the slot because the recorder keeps at
    // most 159 of its 160 bytes for text.
    return reinterpret_cast<const char*>(talvenor_crumbs + 192 + 160 * s);
  }
};

TEST_F(CrumbsRecorderTest, NullArguments) {
  talvenor_crumbs_set_run_id("run");
  talvenor_crumbs_set_screen("Home");
  talvenor_crumbs_append("line");
  // The copy includes the counter, so the comparison shows that a null line is neither stored nor
  // counted.
  const std::vector<unsigned char> before(talvenor_crumbs, talvenor_crumbs + TALVENOR_CRUMBS_SIZE);
  talvenor_crumbs_append(nullptr);
  EXPECT_EQ(std::vector<unsigned char>(talvenor_crumbs, talvenor_crumbs + TALVENOR_CRUMBS_SIZE),
            before);

  talvenor_crumbs_set_run_id(nullptr);
  talvenor_crumbs_set_screen(nullptr);
  EXPECT_EQ(TalvenorCrumbs::snapshot(), (Crumbs{std::nullopt, std::nullopt, {"line"}}));
}

TEST_F(CrumbsRecorderTest, TwentyFiveAppendsGoRoundTheRing) {
  std::vector<std::string> lines;
  for (int i = 1; i <= 25; ++i) {
    lines.push_back("line " + std::to_string(i));
    talvenor_crumbs_append(lines.back().c_str());
  }
  EXPECT_EQ(counter(), 25u);
  EXPECT_EQ(slot(0), "line 25");
  EXPECT_EQ(TalvenorCrumbs::snapshot().lines,
            std::vector<std::string>(lines.begin() + 1, lines.end()));
}

TEST_F(CrumbsRecorderTest, TheCounterWraps) {
  talvenor_crumbs[20] = talvenor_crumbs[21] = talvenor_crumbs[22] = talvenor_crumbs[23] = 0xFF;
  talvenor_crumbs_append("wrapped");
  EXPECT_EQ(counter(), 0u);
  // The slot comes from the counter's value before the increment: 0xFFFFFFFF mod 24 is 15, while
  // the stored counter wraps to 0.
  EXPECT_EQ(slot(0xFFFFFFFFu % 24), "wrapped");
}

TEST_F(CrumbsRecorderTest, LongTextsAreCutToTheirField) {
  struct Case {
    std::size_t length;
    std::size_t kept;
  };
  for (const Case& c : {Case{39, 39}, Case{40, 39}, Case{50, 39}, Case{127, 127}, Case{200, 127}}) {
    SCOPED_TRACE(c.length);
    const std::string text(c.length, 'x');
    // The kept length also selects the field: 39 is the 40-byte run ID less its terminator, 127
    // the 128-byte screen less its own.
    if (c.kept == 39) {
      talvenor_crumbs_set_run_id(text.c_str());
      EXPECT_EQ(TalvenorCrumbs::snapshot().runID, std::string(c.kept, 'x'));
    } else {
      talvenor_crumbs_set_screen(text.c_str());
      EXPECT_EQ(TalvenorCrumbs::snapshot().screen, std::string(c.kept, 'x'));
    }
  }
  for (std::size_t length : {159u, 160u, 200u}) {
    SCOPED_TRACE(length);
    talvenor_crumbs_append(std::string(length, 'y').c_str());
    EXPECT_EQ(TalvenorCrumbs::snapshot().lines.back(), std::string(159, 'y'));
  }

  // A cut inside a character is repaired by the reader.
  TalvenorCrumbs::note(std::string(158, 'a') + "\xC3\xA9");
  // The text has 160 bytes and 159 are kept, so the slot ends in a lone C3, which is read as
  // U+FFFD.
  EXPECT_EQ(TalvenorCrumbs::snapshot().lines.back(), std::string(158, 'a') + "\xEF\xBF\xBD");
}

TEST_F(CrumbsRecorderTest, BytesAfterTheTerminatorKeepTheirValues) {
  talvenor_crumbs_set_run_id("abcdef");
  talvenor_crumbs_set_run_id("xy");
  // The second call writes just "xy" and a zero, so "def" and the older zero stay behind it.
  // Readers must stop at the first zero.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(talvenor_crumbs + 24), 7),
            std::string("xy\0def\0", 7));
  EXPECT_EQ(TalvenorCrumbs::snapshot().runID, "xy");
}

TEST_F(CrumbsRecorderTest, TextOperations) {
  const std::string longID(50, 'i');
  EXPECT_EQ(TalvenorCrumbs::beginRun(longID), longID);
  EXPECT_EQ(TalvenorCrumbs::snapshot().runID, std::string(39, 'i'));

  EXPECT_EQ(TalvenorCrumbs::beginRun("run-42"), "run-42");
  TalvenorCrumbs::setScreen("Checkout");
  TalvenorCrumbs::note("tapped Pay");
  TalvenorCrumbs::note(std::string("card\0declined", 13));  // cut before the NUL
  TalvenorCrumbs::note("");                                 // an empty line still counts
  EXPECT_EQ(TalvenorCrumbs::snapshot(), (Crumbs{"run-42", "Checkout", {"tapped Pay", "card", ""}}));

  EXPECT_EQ(TalvenorCrumbs::beginRun(""), "");
  TalvenorCrumbs::setScreen("");
  const Crumbs cleared = TalvenorCrumbs::snapshot();
  EXPECT_FALSE(cleared.runID);
  EXPECT_FALSE(cleared.screen);
}

TEST_F(CrumbsRecorderTest, SnapshotOfABrokenBufferIsEmpty) {
  talvenor_crumbs_append("kept");
  talvenor_crumbs[8] = 2;  // an unknown version
  // Where the layout decoder returns no value for a refused header, snapshot() gives empty crumbs,
  // and the line appended before is not reported.
  EXPECT_EQ(TalvenorCrumbs::snapshot(), Crumbs{});
}

// Appends from many threads, with snapshots and screen changes alongside: no increment is
// lost and every line comes out as one of the texts written (all have one shape).
TEST_F(CrumbsRecorderTest, ConcurrentUse) {
  constexpr int kThreads = 8;
  constexpr int kAppends = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      char line[32];
      for (int i = 0; i < kAppends; ++i) {
        std::snprintf(line, sizeof line, "worker %d line %04d", t, i);
        talvenor_crumbs_append(line);
      }
    });
  }
  std::thread observer([] {
    for (int i = 0; i < 200; ++i) {
      TalvenorCrumbs::setScreen(i % 2 == 0 ? "Even" : "Odd");
      const Crumbs crumbs = TalvenorCrumbs::snapshot();
      // While the writers run only the bound on the size is certain; the contents are checked
      // after every thread has been joined.
      EXPECT_LE(crumbs.lines.size(), 24u);
    }
  });
  for (auto& thread : threads) {
    thread.join();
  }
  observer.join();

  // 8 threads * 2000 appends = 16000. A counter updated without atomicity could end lower.
  EXPECT_EQ(counter(), std::uint32_t{kThreads * kAppends});
  const Crumbs crumbs = TalvenorCrumbs::snapshot();
  ASSERT_EQ(crumbs.lines.size(), 24u);
  const std::regex shape("worker [0-7] line [0-9]{4}");
  for (const std::string& line : crumbs.lines) {
    EXPECT_TRUE(std::regex_match(line, shape)) << line;
  }
  // The observer is the only thread that sets the screen, and its last round, i = 199, is odd.
  EXPECT_TRUE(crumbs.screen == "Odd") << crumbs.screen.value_or("(none)");
}

}  // namespace
}  // namespace talvenor
