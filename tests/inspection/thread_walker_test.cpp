#include "talvenor/inspection/thread_walker.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "snapshot_builder.h"
#include "talvenor/mach/snapshot_task.h"
#include "talvenor/mach/task_provider.h"

namespace talvenor {
namespace {

using mach::ExceptionState;
using mach::SnapshotTask;
using mach::ThreadRegisters;
using Frames = std::vector<std::uint64_t>;

constexpr std::uint64_t kPc = 0x1000;
constexpr std::uint64_t kLr = 0x2000;
// Signature bits that strip() must remove.
constexpr std::uint64_t kSigned = 0xABCD800000000000;

// Three frame records climbing the stack, returning to A1, A2, A3; the last one's
// saved frame pointer is 0.
constexpr std::uint64_t kStack = 0x70000000;
constexpr std::uint64_t kA1 = 0xA1, kA2 = 0xA2, kA3 = 0xA3;
// Each record is given as saved frame pointer, then return address. Both words of the first record
// carry signature bits, so the walk gets to kA2 only if it strips the pointer before following it.
void mapChain(SnapshotTask& task) {
  test::mapFrameRecord(task, kStack, kSigned | (kStack + 0x20), kSigned | kA1);
  test::mapFrameRecord(task, kStack + 0x20, kStack + 0x40, kA2);
  test::mapFrameRecord(task, kStack + 0x40, 0, kA3);
}

// Every test ends with as many live thread rights as it started with.
class ThreadWalkerTest : public ::testing::Test {
 protected:
  void SetUp() override { startRights = mach::liveThreadRights(); }
  void TearDown() override { EXPECT_EQ(mach::liveThreadRights(), startRights); }

  std::vector<ThreadSnapshot> walk(std::ptrdiff_t frameLimit = ThreadWalker::defaultFrameLimit,
                                   std::ptrdiff_t threadLimit = ThreadWalker::defaultThreadLimit) {
    // The port has to outlive the walk, because TaskMemory is built from its number and the
    // threads are read through it.
    mach::ScopedTaskPort port(task);
    return ThreadWalker::threads(TaskMemory(port.port()), frameLimit, threadLimit);
  }

  // The one thread of the task, with these registers.
  ThreadSnapshot walkOne(const ThreadRegisters& registers,
                         std::ptrdiff_t frameLimit = ThreadWalker::defaultFrameLimit) {
    // Adds to the current task, so a second call on the same task would find two threads and fail
    // the size check.
    task->addThread({.state = registers});
    auto threads = walk(frameLimit);
    EXPECT_EQ(threads.size(), 1U);
    // EXPECT_EQ does not leave the function, and front() on an empty vector is undefined.
    return threads.empty() ? ThreadSnapshot{} : threads.front();
  }

  std::shared_ptr<SnapshotTask> task = std::make_shared<SnapshotTask>();
  std::size_t startRights = 0;
};

// Bits 47 to 63 are cleared and nothing is sign-extended: 0xFFFF800000001234 becomes 0x1234, and
// 0x0000800000000000, which has only bit 47 set, becomes 0.
TEST(ThreadWalkerStripTest, KeepsTheLow47Bits) {
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {
      {0xFFFF800000001234, 0x1234},
      {0x00007FFFFFFFFFFF, 0x00007FFFFFFFFFFF},
      {0x0000800000000000, 0},
      {0x1000000000000010, 0x10},
      {0, 0},
  };
  for (const auto& [raw, stripped] : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << raw);
    EXPECT_EQ(ThreadWalker::strip(raw), stripped);
  }
  static_assert(ThreadWalker::defaultFrameLimit == 256 && ThreadWalker::defaultThreadLimit == 256);
}

// The walk marks the stack as cut exactly when the frame limit left frames below it; a
// walk that ends at the limit is whole.
TEST_F(ThreadWalkerTest, LinkRegisterIsInsertedUnlessTheFirstRecordReturnsToIt) {
  struct Case {
    const char* label;
    std::uint64_t fp;
    std::uint64_t lr;
    std::ptrdiff_t frameLimit;
    Frames frames;
    // True when lr is non-zero and, once stripped, differs from the first record's return address
    // R, or when fp gives no readable R. The limit plays no part: at limit 1 it can be true
    // although the frames hold only pc.
    bool secondFrameIsLinkRegister;
    bool stackCut;
  };
  // With lr inserted the full stack is pc, lr, A1, A2, A3. Limit 4 drops A3 and is a cut, limit 5
  // is not. With lr equal to A1 the stack has four frames, so limit 4 is already whole. A negative
  // limit acts like 0: no frames, and cut because even pc was left out.
  const Case cases[] = {
      {"fp 0", 0, kLr, 256, {kPc, kLr}, true, false},
      {"fp 0, lr 0", 0, 0, 256, {kPc}, false, false},
      {"fp 8 modulo 16", kStack + 8, kLr, 256, {kPc, kLr}, true, false},
      {"fp 8 modulo 16, lr 0", kStack + 8, 0, 256, {kPc}, false, false},
      {"fp unreadable", 0x60000000, kLr, 256, {kPc, kLr}, true, false},
      {"R equal to lr", kStack, kA1, 256, {kPc, kA1, kA2, kA3}, false, false},
      {"R equal to signed lr", kStack, kSigned | kA1, 256, {kPc, kA1, kA2, kA3}, false, false},
      {"R different from lr", kStack, kLr, 256, {kPc, kLr, kA1, kA2, kA3}, true, false},
      {"lr 0", kStack, 0, 256, {kPc, kA1, kA2, kA3}, false, false},
      {"signed fp", kSigned | kStack, kLr, 256, {kPc, kLr, kA1, kA2, kA3}, true, false},
      {"frame limit 0", kStack, kLr, 0, {}, true, true},
      {"frame limit 0, lr 0", kStack, 0, 0, {}, false, true},
      {"frame limit 0, fp 0", 0, kLr, 0, {}, true, true},
      {"frame limit 1", kStack, kLr, 1, {kPc}, true, true},
      {"frame limit 1, fp 0, lr 0", 0, 0, 1, {kPc}, false, false},
      {"frame limit 1, R equal to lr", kStack, kA1, 1, {kPc}, false, true},
      {"frame limit 2", kStack, kLr, 2, {kPc, kLr}, true, true},
      {"frame limit 2, fp 0", 0, kLr, 2, {kPc, kLr}, true, false},
      {"frame limit 3, R equal to lr", kStack, kA1, 3, {kPc, kA1, kA2}, false, true},
      {"frame limit 4", kStack, kLr, 4, {kPc, kLr, kA1, kA2}, true, true},
      {"frame limit 4, R equal to lr", kStack, kA1, 4, {kPc, kA1, kA2, kA3}, false, false},
      {"frame limit 5", kStack, kLr, 5, {kPc, kLr, kA1, kA2, kA3}, true, false},
      {"negative frame limit", kStack, kLr, -5, {}, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    task = std::make_shared<SnapshotTask>();
    mapChain(*task);
    const ThreadSnapshot thread =
        walkOne({.fp = c.fp, .lr = c.lr, .sp = kStack, .pc = kPc}, c.frameLimit);
    EXPECT_EQ(thread.frames, c.frames);
    EXPECT_EQ(thread.secondFrameIsLinkRegister, c.secondFrameIsLinkRegister);
    EXPECT_EQ(thread.stackCut, c.stackCut);
  }
}

TEST_F(ThreadWalkerTest, ComparesLinkRegisterWithTheFirstRecordEvenWhenItEndsTheWalk) {
  // The first record returns to 0: nothing is walked, but R is 0 and differs from lr.
  test::mapFrameRecord(*task, kStack, kStack + 0x20, 0);
  EXPECT_EQ(walkOne({.fp = kStack, .lr = kLr, .pc = kPc}).frames, (Frames{kPc, kLr}));
}

TEST_F(ThreadWalkerTest, TheChainMustClimbInAlignedSteps) {
  struct Case {
    const char* label;
    std::uint64_t secondCaller;  // the saved frame pointer in the record at kStack + 0x20
    // The frames after pc. A record's return address is kept before its saved pointer is checked,
    // so a bad pointer in the second record still leaves A2 and loses only A3.
    Frames walked;
  };
  // The next record must lie higher than the one that points to it, be aligned to 16 bytes and be
  // readable. The strict climb is what stops loops. kStack + 0x48 climbs but is 8 off the
  // alignment, so the walk ends at A2.
  const Case cases[] = {
      {"climbing", kStack + 0x40, {kA1, kA2, kA3}},
      {"back to the first record", kStack, {kA1, kA2}},
      {"to itself", kStack + 0x20, {kA1, kA2}},
      {"8 modulo 16", kStack + 0x48, {kA1, kA2}},
      {"signed and aligned", kSigned | (kStack + 0x40), {kA1, kA2, kA3}},
      {"into unreadable memory", kStack + 0x1000, {kA1, kA2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    task = std::make_shared<SnapshotTask>();
    mapChain(*task);
    test::mapFrameRecord(*task, kStack + 0x20, c.secondCaller, kA2);
    // lr equals A1 in this test, so it is not inserted between pc and the walked frames.
    Frames expected{kPc};
    expected.insert(expected.end(), c.walked.begin(), c.walked.end());
    EXPECT_EQ(walkOne({.fp = kStack, .lr = kA1, .pc = kPc}).frames, expected);
  }
}

// An asynchronous frame: the record at kStack returns to A1 normally; the record at
// kAsyncFrame is tagged, with its context's address just below it. Contexts C1 -> C2
// -> C1 loop back.
constexpr std::uint64_t kAsyncFrame = kStack + 0x40;
// Bit 60 of the saved frame pointer marks an asynchronous frame. strip() clears that bit as well,
// so the tag has to be tested on the raw word.
constexpr std::uint64_t kAsyncTag = 0x1000000000000000;
constexpr std::uint64_t kC1 = 0x50000000, kC2 = 0x50000100;
// Resume addresses as the contexts store them. The walk reports them one higher: 0xB10 appears as
// 0xB11.
constexpr std::uint64_t kB1 = 0xB10, kB2 = 0xB20;

TEST_F(ThreadWalkerTest, AsynchronousFramesFollowTheirContextChain) {
  struct Case {
    const char* label;
    std::uint64_t contextAddress;                // the word below the tagged record
    std::pair<std::uint64_t, std::uint64_t> c1;  // parent, resume
    std::pair<std::uint64_t, std::uint64_t> c2;
    std::ptrdiff_t frameLimit;
    Frames walked;
    bool stackCut = false;
  };
  // At the tagged record the walk leaves the frame records for the contexts, so kA2 and kA3 appear
  // in no row. It adds B1 + 1 from C1, B2 + 1 from the parent C2, and stops when C1 comes up
  // again. At limit 3 C2 is still due after pc, A1 and B1 + 1, so the stack is cut; at limit 4
  // only a visited context is left, so it is whole.
  const Case cases[] = {
      {"loop back to a visited context", kC1, {kC2, kB1}, {kC1, kB2}, 256, {kA1, kB1 + 1, kB2 + 1}},
      {"signed pointers",
       kSigned | kC1,
       {kSigned | kC2, kSigned | kB1},
       {0, kB2},
       256,
       {kA1, kB1 + 1, kB2 + 1}},
      {"parent 0 ends the chain", kC1, {0, kB1}, {kC1, kB2}, 256, {kA1, kB1 + 1}},
      {"resume 0 ends the chain", kC1, {kC2, kB1}, {kC1, 0}, 256, {kA1, kB1 + 1}},
      {"context 8 modulo 4", kC1 + 4, {kC2, kB1}, {0, kB2}, 256, {kA1}},
      {"parent misaligned", kC1, {kC2 + 4, kB1}, {0, kB2}, 256, {kA1, kB1 + 1}},
      {"parent unreadable", kC1, {0x40000000, kB1}, {0, kB2}, 256, {kA1, kB1 + 1}},
      {"context 0", 0, {kC2, kB1}, {0, kB2}, 256, {kA1}},
      {"frame limit inside the chain", kC1, {kC2, kB1}, {kC1, kB2}, 3, {kA1, kB1 + 1}, true},
      {"chain ending at the frame limit",
       kC1,
       {kC2, kB1},
       {kC1, kB2},
       4,
       {kA1, kB1 + 1, kB2 + 1},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    task = std::make_shared<SnapshotTask>();
    test::mapFrameRecord(*task, kStack, kAsyncFrame, kA1);
    // Three words from 0x70000038: the context address, then the record proper at 0x70000040 with
    // its tagged saved frame pointer and its return address.
    test::mapWords(*task, kAsyncFrame - 8, {c.contextAddress, kAsyncTag | (kStack + 0x100), kA2});
    test::mapFrameRecord(*task, kStack + 0x100, 0, kA3);  // never reached
    test::mapFrameRecord(*task, kC1, c.c1.first, c.c1.second);
    test::mapFrameRecord(*task, kC2, c.c2.first, c.c2.second);
    Frames expected{kPc};
    expected.insert(expected.end(), c.walked.begin(), c.walked.end());
    const ThreadSnapshot thread = walkOne({.fp = kStack, .lr = kA1, .pc = kPc}, c.frameLimit);
    EXPECT_EQ(thread.frames, expected);
    EXPECT_EQ(thread.stackCut, c.stackCut);
  }
}

TEST_F(ThreadWalkerTest, ATaggedFirstRecordStillDecidesTheLinkRegister) {
  // The context address below the first record is unreadable: nothing is walked, but
  // the first record's return address equals lr, so lr is not inserted.
  test::mapFrameRecord(*task, kStack, kAsyncTag | (kStack + 0x20), kA1);
  const ThreadSnapshot thread = walkOne({.fp = kStack, .lr = kA1, .pc = kPc});
  EXPECT_EQ(thread.frames, Frames{kPc});
  EXPECT_FALSE(thread.secondFrameIsLinkRegister);
}

TEST_F(ThreadWalkerTest, RegistersAreStrippedAndExceptionStateIsNot) {
  task->addThread(
      {.state = ThreadRegisters{.fp = kSigned | 0x10,
                                .lr = kSigned | 0x20,
                                .sp = kSigned | 0x30,
                                .pc = kSigned | 0x40},
       .exceptionState = ExceptionState{.far = kSigned | 0x50, .esr = 0x92000046, .exception = 1},
       .id = 0x1234,
       .name = "main"});
  const auto threads = walk();
  ASSERT_EQ(threads.size(), 1U);
  // The map is compared whole, so an extra register fails as well as a missing one. pc goes from
  // 0xABCD800000000040 to 0x40, while far stays 0xABCD800000000050.
  const std::map<std::string, std::uint64_t> registers = {
      {"pc", 0x40},        {"lr", 0x20},     {"fp", 0x10}, {"sp", 0x30}, {"far", kSigned | 0x50},
      {"esr", 0x92000046}, {"exception", 1},
  };
  EXPECT_EQ(threads[0].registers, registers);
  EXPECT_EQ(threads[0].id, 0x1234U);
  EXPECT_EQ(threads[0].name, "main");
  EXPECT_TRUE(threads[0].faulted());
}

TEST_F(ThreadWalkerTest, AThreadWithNothingToQueryIsStillListed) {
  task->addThread({});
  task->addThread({.exceptionState = ExceptionState{.far = 7}, .id = 9});
  const auto threads = walk();
  ASSERT_EQ(threads.size(), 2U);
  // A thread without registers or exception state still takes its place in the list, so the ones
  // behind it keep their indexes.
  EXPECT_EQ(threads[0], ThreadSnapshot{});
  EXPECT_EQ(threads[1].id, 9U);
  EXPECT_EQ(threads[1].frames, Frames{});
  EXPECT_FALSE(threads[1].secondFrameIsLinkRegister);
  EXPECT_EQ(threads[1].registers,
            (std::map<std::string, std::uint64_t>{{"far", 7}, {"esr", 0}, {"exception", 0}}));
}

TEST_F(ThreadWalkerTest, FaultedOnlyWithANonZeroException) {
  // The exception field alone decides; far and esr may be set while it is 0. 0xFFFFFFFF would be
  // -1 as a signed 32-bit number, so a test for greater than zero would miss it.
  const std::pair<std::optional<ExceptionState>, bool> cases[] = {
      {ExceptionState{.exception = 1}, true},
      {ExceptionState{.exception = 0xFFFFFFFF}, true},
      {ExceptionState{.far = 0x10, .esr = 5, .exception = 0}, false},
      {std::nullopt, false},
  };
  for (const auto& [exception, faulted] : cases) {
    task->addThread({.exceptionState = exception});
  }
  const auto threads = walk();
  ASSERT_EQ(threads.size(), std::size(cases));
  for (std::size_t index = 0; index < threads.size(); ++index) {
    SCOPED_TRACE(index);
    EXPECT_EQ(threads[index].faulted(), cases[index].second);
  }
}

TEST_F(ThreadWalkerTest, NamesAreRepairedAndEmptyNamesAbsent) {
  // A name ends at its first NUL, so the 7 bytes of \0hidden count as empty; the length is passed
  // because the string constructor would otherwise stop at that NUL itself. The invalid byte 0xFF
  // becomes U+FFFD, EF BF BD in UTF-8, and 70 letters are cut to 63.
  const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
      {"worker", "worker"},           {"", std::nullopt},
      {std::nullopt, std::nullopt},   {std::string("\0hidden", 7), std::nullopt},
      {"bad\xFF", "bad\xEF\xBF\xBD"}, {std::string(70, 'n'), std::string(63, 'n')},
  };
  for (const auto& [name, expected] : cases) {
    task->addThread({.name = name});
  }
  const auto threads = walk();
  ASSERT_EQ(threads.size(), std::size(cases));
  for (std::size_t index = 0; index < threads.size(); ++index) {
    SCOPED_TRACE(index);
    EXPECT_EQ(threads[index].name, cases[index].second);
  }
}

TEST_F(ThreadWalkerTest, ThreadLimitTakesTheFirstThreadsAndReleasesEveryPort) {
  for (std::uint64_t id = 1; id <= 5; ++id) {
    task->addThread({.id = id});
  }
  const std::pair<std::ptrdiff_t, std::vector<std::uint64_t>> cases[] = {
      {2, {1, 2}}, {5, {1, 2, 3, 4, 5}}, {9, {1, 2, 3, 4, 5}}, {0, {}}, {-1, {}},
  };
  for (const auto& [limit, ids] : cases) {
    SCOPED_TRACE(limit);
    std::vector<std::uint64_t> seen;
    for (const ThreadSnapshot& thread : walk(ThreadWalker::defaultFrameLimit, limit)) {
      seen.push_back(thread.id);
    }
    EXPECT_EQ(seen, ids);
    // Checked in each pass so that a leak is reported with its limit. At limit 2 the rights of the
    // three threads left out must be gone too.
    EXPECT_EQ(mach::liveThreadRights(), startRights);
  }
}

TEST_F(ThreadWalkerTest, NoThreadsWhenTheyCannotBeListed) {
  task->addThread({.id = 1});
  task->setThreadListFails(true);
  EXPECT_TRUE(walk().empty());
  EXPECT_TRUE(ThreadWalker::threads(TaskMemory(0xFFFFFF00), 256, 256).empty());
  EXPECT_TRUE(ThreadWalker::threads(TaskMemory::current(), 256, 256).empty());
  task->setThreadListFails(false);
  // The same task lists its thread again, so the first empty result came from the failing call and
  // not from a task without threads.
  EXPECT_EQ(walk().size(), 1U);
}

}  // namespace
}  // namespace talvenor
