#include "talvenor/inspection/task_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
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

using mach::SnapshotTask;

// A snapshot task that notes the size of every read made of it, to show how reads
// are cut into chunks.
class RecordingTask final : public mach::TaskProvider {
 public:
  // The size is noted before the snapshot answers, so a refused read is listed too: the
  // "unreadable" case below expects {4096} although no string comes back.
  bool read(std::uint64_t address, std::span<std::byte> out) override {
    sizes.push_back(out.size());
    return snapshot.read(address, out);
  }
  // Memory is all these tests ask for, so this and the overrides below report nothing; for an
  // optional, {} means absent, not a default-built value.
  std::optional<std::size_t> threadCount() override { return std::nullopt; }
  std::optional<mach::ThreadRegisters> threadState(std::size_t) override { return {}; }
  std::optional<mach::ExceptionState> exceptionState(std::size_t) override { return {}; }
  std::optional<std::uint64_t> threadId(std::size_t) override { return {}; }
  std::optional<std::string> threadName(std::size_t) override { return {}; }
  std::optional<std::uint64_t> physicalFootprint() override { return {}; }

  SnapshotTask snapshot;
  std::vector<std::size_t> sizes;
};

// Two readable pages, 0x10000 and 0x11000, mapped as separate regions; 0x12000 on is
// unmapped.
constexpr std::uint64_t kFirstPage = 0x10000;
constexpr std::uint64_t kSecondPage = 0x11000;
constexpr std::uint64_t kUnmapped = 0x12000;

// Members are built in the order declared and destroyed in reverse: port needs task, and memory
// needs port, so reordering them would use a member before it exists.
class TaskMemoryTest : public ::testing::Test {
 protected:
  std::shared_ptr<RecordingTask> task = std::make_shared<RecordingTask>();
  mach::ScopedTaskPort port{task};
  TaskMemory memory{port.port()};
};

// Absence gets a word of its own, so a failed read cannot pass for a successful one of no bytes,
// which would give "".
std::string text(const std::optional<std::vector<std::byte>>& bytes) {
  return bytes ? std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size())
               : "<absent>";
}

TEST_F(TaskMemoryTest, BlockReadsAreWholeRangesOrNothing) {
  test::mapText(task->snapshot, kFirstPage, std::string(4096, 'a'));
  test::mapText(task->snapshot, kSecondPage, std::string(4096, 'b'));
  // Bytes are mapped at 0 so that the refusal below cannot be put down to unmapped memory.
  test::mapText(task->snapshot, 0, "zero");
  struct Case {
    std::uint64_t address;
    std::ptrdiff_t count;
    const char* expected;
  };
  // The first case starts at 0x10FFE and takes two bytes from each region, so a range may span
  // regions as long as every byte is readable. In the last, adding 4 wraps round to 2, an end that
  // looks smaller than the start.
  const Case cases[] = {
      {kSecondPage - 2, 4, "aabb"},
      {kFirstPage, 1, "a"},
      {kUnmapped - 8, 9, "<absent>"},  // the last byte is unmapped
      {kUnmapped, 1, "<absent>"},
      {kFirstPage, 0, "<absent>"},
      {kFirstPage, -1, "<absent>"},
      {0, 4, "<absent>"},  // address 0 is never read, even where bytes lie
      {0x8000000000000002, PTRDIFF_MAX, "<absent>"},  // one byte past the top
      {UINT64_MAX - 1, 4, "<absent>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.address << " + " << c.count);
    EXPECT_EQ(text(memory.read(c.address, c.count)), c.expected);
  }
}

TEST_F(TaskMemoryTest, TypedReadsNeedNoAlignment) {
  // The words lie in memory low byte first: 88 77 66 55 44 33 22 11, then 00 FF EE and so on.
  // Eight bytes from offset 3 are therefore 55 44 33 22 11 00 FF EE, which read back as
  // 0xEEFF001122334455.
  test::mapWords(task->snapshot, kFirstPage, {0x1122334455667788, 0x99AABBCCDDEEFF00});
  EXPECT_EQ(memory.read<std::uint64_t>(kFirstPage + 3), 0xEEFF001122334455ULL);
  EXPECT_EQ(memory.read<std::uint32_t>(kFirstPage + 6), 0xFF001122U);
  // Offset 9 needs bytes 9 to 16, but the two words end at byte 15.
  EXPECT_FALSE(memory.read<std::uint64_t>(kFirstPage + 9));
  EXPECT_FALSE(memory.read<std::uint64_t>(0));
}

TEST_F(TaskMemoryTest, CStringsAreReadInChunksThatNeverCrossA4096ByteBoundary) {
  struct Case {
    const char* label;
    std::vector<std::pair<std::uint64_t, std::string>> maps;
    std::uint64_t at;
    std::ptrdiff_t limit;
    std::optional<std::string> expected;
    // Sizes of the reads expected, in order, with a failing last one included.
    std::vector<std::size_t> reads;
  };
  const std::string ten = "0123456789";
  // A chunk ends at the next multiple of 4096 or at the limit, whichever is nearer: from 0x10FF6
  // with limit 30 that gives 10, then 20. A failure after some bytes ends the string there, while
  // a failure on the first chunk gives nullopt. A leading zero gives "", which is not absence. At
  // the top of the address space reading stops after 16 bytes instead of wrapping to 0.
  const Case cases[] = {
      {"address 0", {{0, "text"}}, 0, 10, std::nullopt, {}},
      {"limit 0", {{kFirstPage, "text"}}, kFirstPage, 0, std::nullopt, {}},
      {"negative limit", {{kFirstPage, "text"}}, kFirstPage, -5, std::nullopt, {}},
      {"first byte zero",
       {{kFirstPage, std::string("\0abc", 4) + std::string(4092, 'p')}},
       kFirstPage,
       4096,
       "",
       {4096}},
      {"unreadable", {}, kUnmapped, 4096, std::nullopt, {4096}},
      {"ten bytes before an unreadable page",
       {{kUnmapped - 10, ten}},
       kUnmapped - 10,
       8192,
       ten,
       {10, 4096}},
      {"zero just before an unreadable page",
       {{kSecondPage - 10, ten}, {kSecondPage, std::string(4095, 'x') + '\0'}},
       kSecondPage - 10,
       8192,
       ten + std::string(4095, 'x'),
       {10, 4096}},
      {"limit 4096 over 5000 bytes",
       {{kFirstPage, std::string(5000, 'y')}},
       kFirstPage,
       4096,
       std::string(4096, 'y'),
       {4096}},
      {"limit cutting a chunk short",
       {{kSecondPage - 10, std::string(100, 'y')}},
       kSecondPage - 10,
       30,
       std::string(30, 'y'),
       {10, 20}},
      {"invalid UTF-8",
       {{kFirstPage, std::string("ok\xFF\xC3(\0", 6) + std::string(58, 'p')}},
       kFirstPage,
       64,
       "ok\xEF\xBF\xBD\xEF\xBF\xBD(",
       {64}},
      {"UTF-8 cut by an unreadable page",
       {{kUnmapped - 4, "ab\xE2\x82"}},
       kUnmapped - 4,
       64,
       "ab\xEF\xBF\xBD",
       {4, 60}},
      {"the top of the address space",
       {{UINT64_MAX - 15, std::string(16, 'z')}},
       UINT64_MAX - 15,
       100,
       std::string(16, 'z'),
       {16}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A new task for each case keeps earlier mappings and recorded sizes out of the comparison.
    auto fresh = std::make_shared<RecordingTask>();
    for (const auto& [address, bytes] : c.maps) {
      test::mapText(fresh->snapshot, address, bytes);
    }
    mach::ScopedTaskPort freshPort(fresh);
    EXPECT_EQ(TaskMemory(freshPort.port()).readCString(c.at, c.limit), c.expected);
    EXPECT_EQ(fresh->sizes, c.reads);
  }
}

TEST(TaskMemoryCurrentTest, ReadsThisProcessUpToAGuardPage) {
  const long page = ::sysconf(_SC_PAGESIZE);
  // sysconf reports failure as -1, which the cast below would turn into a huge size.
  ASSERT_GT(page, 0);
  const auto pageSize = static_cast<std::size_t>(page);
  void* mapping =
      ::mmap(nullptr, 2 * pageSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapping, MAP_FAILED);
  // The second page stays mapped but loses all access, so the first byte past the data is sure to
  // be unreadable.
  ASSERT_EQ(::mprotect(static_cast<char*>(mapping) + pageSize, pageSize, PROT_NONE), 0);
  char* guard = static_cast<char*>(mapping) + pageSize;
  auto address = [](const char* pointer) {
    return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(pointer));
  };
  const TaskMemory memory = TaskMemory::current();

  // The 6 bytes with their zero and the 10 digits fill the last 16 bytes before the guard exactly.
  // The digits have no terminator, so only the guard page can end that string.
  std::memcpy(guard - 16, "hello\0", 6);
  std::memcpy(guard - 10, "0123456789", 10);
  EXPECT_EQ(memory.readCString(address(guard - 16), 4096), "hello");
  EXPECT_EQ(memory.readCString(address(guard - 10), 4096), "0123456789");
  EXPECT_EQ(memory.readCString(address(guard), 4096), std::nullopt);
  EXPECT_EQ(text(memory.read(address(guard - 10), 10)), "0123456789");
  EXPECT_EQ(text(memory.read(address(guard - 10), 11)), "<absent>");
  EXPECT_EQ(memory.read<char>(address(guard)), std::nullopt);
  ::munmap(mapping, 2 * pageSize);
}

}  // namespace
}  // namespace talvenor
