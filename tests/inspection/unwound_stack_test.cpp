// The report builder with a better unwinder beside the frame-record walk: the stacks it
// gives replace the walked frames thread by thread, within the frame limit, and what
// follows (symbolication, frame resolution, the crashed thread) works on them unchanged.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "macho_builder.h"
#include "talvenor/inspection/report_builder.h"
#include "talvenor/mach/snapshot_task.h"

namespace talvenor {
namespace {

using ::testing::ElementsAre;
using Addresses = std::vector<std::uint64_t>;
using Symbols = std::vector<TalvenorReport::Symbol>;

TalvenorReport::Symbol named(const std::string& name) {
  return {name, 0, std::nullopt, std::nullopt, false};
}

Addresses addressesOf(const TalvenorReport::Thread& thread) {
  Addresses addresses;
  for (const TalvenorReport::Frame& frame : thread.frames) {
    addresses.push_back(frame.address);
  }
  return addresses;
}

class UnwoundStackTest : public ::testing::Test {
 protected:
  // Three threads whose walked frames are [pc, lr]: no frame pointers, the link register
  // taken as the second frame.
  void SetUp() override {
    for (std::uint64_t thread = 0; thread < 3; ++thread) {
      mapped_.task->addThread({.state = mach::ThreadRegisters{.lr = 0x2000 + thread * 0x100,
                                                              .pc = 0x1000 + thread * 0x100},
                               .id = thread + 1});
    }
  }

  TalvenorReport build() {
    TalvenorReportBuilder builder(mapped_.memory(), {}, {}, [this](const Addresses& addresses) {
      calls_.push_back(addresses);
      std::vector<Symbols> lists;
      for (std::uint64_t address : addresses) {
        const auto found = symbols_.find(address);
        lists.push_back(found == symbols_.end() ? Symbols{} : found->second);
      }
      return lists;
    });
    builder.frameLimit = 3;
    builder.processFacts =
        ProcessFacts{.pid = 1};  // a Linux capture, which says where stacks are cut
    builder.unwoundStack = [this](std::size_t thread, std::size_t limit) {
      asked_.emplace_back(thread, limit);
      const auto found = stacks_.find(thread);
      return found == stacks_.end() ? std::nullopt : std::optional<UnwoundFrames>(found->second);
    };
    return builder.build();
  }

  test::MappedTask mapped_;
  std::map<std::size_t, UnwoundFrames> stacks_;
  std::map<std::uint64_t, Symbols> symbols_;
  std::vector<Addresses> calls_;
  std::vector<std::pair<std::size_t, std::size_t>> asked_;
};

TEST_F(UnwoundStackTest, UnwoundStacksReplaceTheWalkedFramesWithinTheLimit) {
  stacks_[0] = {{0xA000, 0xA100, 0xA200}};
  stacks_[2] = {{0xC000, 0xC100, 0xC200, 0xC300, 0xC400}};  // more than the limit
  const TalvenorReport report = build();

  EXPECT_THAT(asked_, ElementsAre(std::pair<std::size_t, std::size_t>{0, 3},
                                  std::pair<std::size_t, std::size_t>{1, 3},
                                  std::pair<std::size_t, std::size_t>{2, 3}));
  ASSERT_EQ(report.threads.size(), 3u);
  EXPECT_THAT(addressesOf(report.threads[0]), ElementsAre(0xA000, 0xA100, 0xA200));
  // No unwound stack: the walk's frames stand.
  EXPECT_THAT(addressesOf(report.threads[1]), ElementsAre(0x1100, 0x2100));
  EXPECT_THAT(addressesOf(report.threads[2]), ElementsAre(0xC000, 0xC100, 0xC200));
  // One symbolication, of what the threads show (the walk's frames of replaced threads
  // no longer count).
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_THAT(calls_[0],
              ElementsAre(0x1100, 0x2100, 0xA000, 0xA100, 0xA200, 0xC000, 0xC100, 0xC200));
}

TEST_F(UnwoundStackTest, AnUnwoundSecondFrameIsNeverTakenForALinkRegisterDuplicate) {
  // Recursion: the first two frames name the same function. Had the second come from the
  // link register, it would be dropped as a duplicate; from the unwinder it is a caller.
  stacks_[0] = {{0xA000, 0xA100}};
  symbols_[0xA000] = {named("recurse")};
  symbols_[0xA100] = {named("recurse")};
  symbols_[0x1100] = {named("wait")};
  symbols_[0x2100] = {named("wait")};
  const TalvenorReport report = build();

  ASSERT_EQ(report.threads.size(), 3u);
  EXPECT_THAT(addressesOf(report.threads[0]), ElementsAre(0xA000, 0xA100));
  // The walked thread keeps the rule: its link-register frame duplicates the first.
  EXPECT_THAT(addressesOf(report.threads[1]), ElementsAre(0x1100));
}

// The unwinder says whether the limit cut a stack; a stack longer than the limit is cut
// whatever it says, and the walked threads keep the walk's own answer.
TEST_F(UnwoundStackTest, AStackIsCutWhereTheUnwinderSaysSoOrTheLimitDropsFrames) {
  stacks_[0] = {{0xA000, 0xA100, 0xA200}, true};
  stacks_[1] = {{0xB000, 0xB100, 0xB200, 0xB300}, false};  // more than the limit
  stacks_[2] = {{0xC000, 0xC100, 0xC200}, false};          // exactly the limit
  const TalvenorReport report = build();

  ASSERT_EQ(report.threads.size(), 3u);
  EXPECT_TRUE(report.threads[0].stackCut);
  EXPECT_TRUE(report.threads[1].stackCut);
  EXPECT_THAT(addressesOf(report.threads[1]), ElementsAre(0xB000, 0xB100, 0xB200));
  EXPECT_FALSE(report.threads[2].stackCut);

  stacks_.erase(0);  // walked: [pc, lr] within the limit of 3
  EXPECT_FALSE(build().threads.at(0).stackCut);
}

}  // namespace
}  // namespace talvenor
