/*
 * Exercises an in-process version of the Mach calls for tasks, threads and memory. A SnapshotTask
 * holds threads and mapped bytes, registerTask or ScopedTaskPort gives it a port name, and the
 * kernel-style calls look that name up; the process's own task is reached through mach_task_self_.
 * Listing threads hands the caller an array and one right per thread, both of which must be
 * released, and liveThreadRights lets the tests check that balance. Other tests call
 * SnapshotTask::read directly to check its region map without ports.
 */
#include "talvenor/mach/mach.h"

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "snapshot_builder.h"
#include "talvenor/mach/snapshot_task.h"
#include "talvenor/mach/task_provider.h"

namespace talvenor::mach {
namespace {

// The calls take addresses as integers, so a pointer goes through uintptr_t first.
vm_address_t addressOf(const void* pointer) {
  return static_cast<vm_address_t>(reinterpret_cast<std::uintptr_t>(pointer));
}

// The offset counts bytes, whatever the type of the buffer. Copying with memcpy allows a 64-bit
// value to be read from an array of 32-bit words without alignment or aliasing trouble. The caller
// must keep offset + sizeof(T) inside the buffer.
template <typename T>
T at(const void* base, std::size_t offset) {
  T value;
  std::memcpy(&value, static_cast<const std::byte*>(base) + offset, sizeof value);
  return value;
}

// Reads through the port table; the bytes, or absent on a non-zero return.
std::optional<std::vector<std::byte>> readThrough(task_t task, vm_address_t address,
                                                  std::size_t size) {
  std::vector<std::byte> out(size);
  vm_size_t copied = 0;
  if (vm_read_overwrite(task, address, size, addressOf(out.data()), &copied) != KERN_SUCCESS) {
    return std::nullopt;
  }
  // A successful read must report the full size; a short count fails the test but still returns
  // the buffer.
  EXPECT_EQ(copied, size);
  return out;
}

// Every part is present and each value differs, so a field written to the wrong offset shows up as
// a wrong number.
SnapshotTask::Thread fullThread() {
  return SnapshotTask::Thread{
      ThreadRegisters{.fp = 0x1111, .lr = 0x2222, .sp = 0x3333, .pc = 0x4444},
      ExceptionState{.far = 0xDEAD0000BEEF, .esr = 0x92000046, .exception = 1}, 0x77, "main"};
}

// A task of three threads, on a port, with its thread rights taken.
class ThreadPortsTest : public ::testing::Test {
 protected:
  // Leaves the fixture owning the listed array and its four rights. A failed assertion here skips
  // the test body, but TearDown still runs.
  void SetUp() override {
    for (int index = 0; index < 3; ++index) {
      snapshot->addThread(fullThread());
    }
    // This last thread has no registers, exception state, identifier or name. It comes back as
    // list[3], while list[0] to list[2] are full.
    snapshot->addThread({});
    snapshot->setPhysicalFootprint(123456789);
    // Counted before the listing, so TearDown can demand that the number returns to this value.
    startRights = liveThreadRights();
    ASSERT_EQ(task_threads(port.port(), &list, &count), KERN_SUCCESS);
    ASSERT_EQ(count, 4U);
  }

  // Results of the releases are ignored because a test may already have given back a right. What
  // counts is the final balance: a test that lists threads itself must release them, or the
  // comparison at the end fails.
  void TearDown() override {
    if (list != nullptr) {
      for (mach_msg_type_number_t index = 0; index < count; ++index) {
        mach_port_deallocate(mach_task_self_, list[index]);
      }
      // The size is in bytes: each port name takes 4, so four threads make 16.
      vm_deallocate(mach_task_self_, addressOf(list), count * 4ULL);
    }
    EXPECT_EQ(liveThreadRights(), startRights);
  }

  std::shared_ptr<SnapshotTask> snapshot = std::make_shared<SnapshotTask>();
  // Initialised from snapshot, so it must stay declared after it.
  ScopedTaskPort port{snapshot};
  std::size_t startRights = 0;
  thread_act_array_t list = nullptr;
  mach_msg_type_number_t count = 0;
};

// Registering the same snapshot twice gives two independent names. Removing one must not disturb
// the other, and a name just removed is not handed out again by the next registration, so a stale
// name fails instead of reaching a new task.
TEST(MachPortTableTest, TaskPortsAreFreshAndFailOnceUnregistered) {
  auto snapshot = std::make_shared<SnapshotTask>();
  test::mapText(*snapshot, 0x1000, "bytes");
  const mach_port_t first = registerTask(snapshot);
  const mach_port_t second = registerTask(snapshot);
  EXPECT_NE(first, 0U);
  EXPECT_NE(first, second);
  EXPECT_NE(first, mach_task_self_);
  EXPECT_TRUE(readThrough(first, 0x1000, 5));

  unregisterTask(first);
  EXPECT_FALSE(readThrough(first, 0x1000, 5));
  EXPECT_TRUE(readThrough(second, 0x1000, 5));
  const mach_port_t third = registerTask(snapshot);
  EXPECT_NE(third, first);
  unregisterTask(second);
  unregisterTask(third);

  // The own task cannot be taken out of the table.
  unregisterTask(mach_task_self_);
  // sizeof counts the terminator too, so 11 bytes are read back from the test's own stack.
  const char here[] = "still here";
  EXPECT_TRUE(readThrough(mach_task_self_, addressOf(here), sizeof here));
}

TEST_F(ThreadPortsTest, EveryListingHandsOutFreshCountedRights) {
  // SetUp's listing accounts for these four; the second listing below raises the difference to 8.
  EXPECT_EQ(liveThreadRights(), startRights + 4);
  std::set<mach_port_t> names(list, list + count);
  EXPECT_EQ(names.size(), 4U);

  thread_act_array_t again = nullptr;
  mach_msg_type_number_t againCount = 0;
  ASSERT_EQ(task_threads(port.port(), &again, &againCount), KERN_SUCCESS);
  EXPECT_EQ(liveThreadRights(), startRights + 8);
  for (mach_msg_type_number_t index = 0; index < againCount; ++index) {
    // The same threads get new names on each listing, so releasing the second set leaves the first
    // usable.
    EXPECT_FALSE(names.count(again[index]));
    EXPECT_EQ(mach_port_deallocate(mach_task_self_, again[index]), KERN_SUCCESS);
    // Each listing grants one right per name, so a second release of the same name has nothing
    // left to give back.
    EXPECT_NE(mach_port_deallocate(mach_task_self_, again[index]), KERN_SUCCESS);
  }
  EXPECT_EQ(liveThreadRights(), startRights + 4);
  EXPECT_EQ(vm_deallocate(mach_task_self_, addressOf(again), againCount * 4ULL), KERN_SUCCESS);
  // Only the address is passed here, the array is not touched; an array that was already freed is
  // refused.
  EXPECT_NE(vm_deallocate(mach_task_self_, addressOf(again), againCount * 4ULL), KERN_SUCCESS);
}

TEST_F(ThreadPortsTest, ReleasedThreadPortsFailAndTaskPortsAreNotReleasedThisWay) {
  // Task ports leave the table through unregisterTask, not through this call.
  EXPECT_NE(mach_port_deallocate(mach_task_self_, port.port()), KERN_SUCCESS);
  // The first argument must name the caller's own task; the refusal leaves list[0] valid for the
  // steps that follow.
  EXPECT_NE(mach_port_deallocate(port.port(), list[0]), KERN_SUCCESS);

  ASSERT_EQ(mach_port_deallocate(mach_task_self_, list[0]), KERN_SUCCESS);
  std::array<integer_t, THREAD_IDENTIFIER_INFO_COUNT> info{};
  mach_msg_type_number_t size = THREAD_IDENTIFIER_INFO_COUNT;
  EXPECT_NE(thread_info(list[0], THREAD_IDENTIFIER_INFO, info.data(), &size), KERN_SUCCESS);
  list[0] = 0;  // TearDown's release of it fails harmlessly.
}

TEST_F(ThreadPortsTest, ThreadPortsOutliveTheirTaskPort) {
  // Only the task's name goes away. The thread rights listed earlier still answer, here with the
  // identifier 0x77 from fullThread.
  unregisterTask(port.port());
  std::array<integer_t, THREAD_IDENTIFIER_INFO_COUNT> info{};
  mach_msg_type_number_t size = THREAD_IDENTIFIER_INFO_COUNT;
  EXPECT_EQ(thread_info(list[0], THREAD_IDENTIFIER_INFO, info.data(), &size), KERN_SUCCESS);
  EXPECT_EQ(at<std::uint64_t>(info.data(), 0), 0x77U);
}

TEST_F(ThreadPortsTest, StructuresAreLaidOutAtTheKernelsOffsets) {
  // The buffer is larger than the 68-word structure and filled with a pattern, which separates
  // bytes the call wrote from bytes it left alone.
  std::array<natural_t, 80> state;
  state.fill(0xA5A5A5A5);
  mach_msg_type_number_t size = 80;
  ASSERT_EQ(thread_get_state(list[0], ARM_THREAD_STATE64, state.data(), &size), KERN_SUCCESS);
  // The count goes in as the room available, 80, and comes back as the words written, 68.
  EXPECT_EQ(size, 68U);
  // Zero rather than the pattern: registers the snapshot does not carry are cleared, not left as
  // they were.
  EXPECT_EQ(at<std::uint64_t>(state.data(), 0), 0U);
  // Registers x0 to x28 take 29 * 8 = 232 bytes, so fp starts at 232, followed by lr, sp and pc at
  // steps of 8.
  EXPECT_EQ(at<std::uint64_t>(state.data(), 232), 0x1111U);
  EXPECT_EQ(at<std::uint64_t>(state.data(), 240), 0x2222U);
  EXPECT_EQ(at<std::uint64_t>(state.data(), 248), 0x3333U);
  EXPECT_EQ(at<std::uint64_t>(state.data(), 256), 0x4444U);
  // 68 words of 4 bytes end at 272, so this is the first word behind the structure and must keep
  // the pattern.
  EXPECT_EQ(at<std::uint32_t>(state.data(), 272), 0xA5A5A5A5U) << "wrote past the structure";

  // An 8-byte far and two 4-byte fields make 16 bytes, or 4 words, with no room to spare.
  std::array<natural_t, 4> exception{};
  size = 4;
  ASSERT_EQ(thread_get_state(list[0], ARM_EXCEPTION_STATE64, exception.data(), &size),
            KERN_SUCCESS);
  EXPECT_EQ(size, 4U);
  EXPECT_EQ(at<std::uint64_t>(exception.data(), 0), 0xDEAD0000BEEFU);
  EXPECT_EQ(at<std::uint32_t>(exception.data(), 8), 0x92000046U);
  EXPECT_EQ(at<std::uint32_t>(exception.data(), 12), 1U);

  std::array<integer_t, 6> identifier{};
  size = 6;
  ASSERT_EQ(thread_info(list[0], THREAD_IDENTIFIER_INFO, identifier.data(), &size), KERN_SUCCESS);
  EXPECT_EQ(size, 6U);
  EXPECT_EQ(at<std::uint64_t>(identifier.data(), 0), 0x77U);

  std::array<integer_t, 28> extended{};
  size = 28;
  ASSERT_EQ(thread_info(list[0], THREAD_EXTENDED_INFO, extended.data(), &size), KERN_SUCCESS);
  EXPECT_EQ(size, 28U);
  // The name field runs from byte 48 to the end of the structure: 28 * 4 = 112, which leaves 64
  // bytes.
  EXPECT_STREQ(reinterpret_cast<const char*>(extended.data()) + 48, "main");

  std::array<integer_t, 93> vm{};
  size = 93;
  ASSERT_EQ(task_info(port.port(), TASK_VM_INFO, vm.data(), &size), KERN_SUCCESS);
  EXPECT_EQ(size, 93U);
  // The footprint is a 64-bit value at byte 144 of the 93-word structure, read back as SetUp
  // stored it.
  EXPECT_EQ(at<std::uint64_t>(vm.data(), 144), 123456789U);
}

TEST_F(ThreadPortsTest, ThreadNamesAreCutTo63BytesAndTerminated) {
  auto named = std::make_shared<SnapshotTask>();
  // 70 characters exceed the 64-byte field, so 63 are kept and the last byte is the terminator.
  named->addThread({.name = std::string(70, 'n')});
  // The explicit length 3 keeps the zero in the middle; without it the string would end after "a".
  named->addThread({.name = std::string("a\0b", 3)});
  ScopedTaskPort namedPort(named);
  thread_act_array_t threads = nullptr;
  mach_msg_type_number_t threadCount = 0;
  ASSERT_EQ(task_threads(namedPort.port(), &threads, &threadCount), KERN_SUCCESS);

  std::array<integer_t, 28> extended;
  // Sets every byte to 0xFF, so a terminator found after the name must have been written by the
  // call.
  extended.fill(-1);
  mach_msg_type_number_t size = 28;
  ASSERT_EQ(thread_info(threads[0], THREAD_EXTENDED_INFO, extended.data(), &size), KERN_SUCCESS);
  const char* name = reinterpret_cast<const char*>(extended.data()) + 48;
  EXPECT_EQ(std::string(name), std::string(63, 'n'));

  // The call writes to the count, so it is set again before each use.
  size = 28;
  ASSERT_EQ(thread_info(threads[1], THREAD_EXTENDED_INFO, extended.data(), &size), KERN_SUCCESS);
  // Four bytes are compared because a plain C string would stop at the first zero. The buffer
  // still held the n's of the previous name, so the last zero shows that the shorter name was
  // terminated too.
  EXPECT_EQ(std::string(name, 4), std::string("a\0b\0", 4)) << "raw bytes are passed on";

  // TearDown compares all live thread rights, so those from this second task have to be given back
  // here.
  for (mach_msg_type_number_t index = 0; index < threadCount; ++index) {
    mach_port_deallocate(mach_task_self_, threads[index]);
  }
  vm_deallocate(mach_task_self_, addressOf(threads), threadCount * 4ULL);
}

// Each case changes one thing about a call that otherwise works: the port, the flavor, the count
// or the data behind it. The pairs that work are 6 with 68 and 7 with 4 for state, 4 with 6 and 5
// with 28 for thread info, and 22 with 93 for task info. Counts one below these must be refused,
// not filled in part.
TEST_F(ThreadPortsTest, BadPortsFlavorsCountsAndMissingPartsFail) {
  const thread_act_t full = list[0];
  const thread_act_t empty = list[3];
  const task_t task = port.port();
  // 100 words cover the largest count used below, so a case that wrongly succeeded would still
  // write inside the buffer.
  std::array<natural_t, 100> buffer{};
  // The count is taken by value, so the call updates a private copy and no case affects the next.
  auto state = [&](thread_act_t thread, thread_state_flavor_t flavor, mach_msg_type_number_t size) {
    return thread_get_state(thread, flavor, buffer.data(), &size);
  };
  auto info = [&](thread_act_t thread, thread_flavor_t flavor, mach_msg_type_number_t size) {
    return thread_info(thread, flavor, reinterpret_cast<integer_t*>(buffer.data()), &size);
  };
  auto taskInfo = [&](task_t on, task_flavor_t flavor, mach_msg_type_number_t size) {
    return task_info(on, flavor, reinterpret_cast<integer_t*>(buffer.data()), &size);
  };
  const mach_port_t unknown = 0xFFFFFF00;
  // The calls are stored, not run, so each one executes inside the loop under its own label.
  const std::vector<std::pair<const char*, std::function<kern_return_t()>>> cases = {
      {"state on an unknown port", [&] { return state(unknown, 6, 68); }},
      {"state on a task port", [&] { return state(task, 6, 68); }},
      {"state flavor 5", [&] { return state(full, 5, 100); }},
      {"state count 67", [&] { return state(full, 6, 67); }},
      {"exception count 3", [&] { return state(full, 7, 3); }},
      {"state missing", [&] { return state(empty, 6, 68); }},
      {"exception missing", [&] { return state(empty, 7, 4); }},
      {"info on a task port", [&] { return info(task, 4, 6); }},
      {"info flavor 3", [&] { return info(full, 3, 100); }},
      {"identifier count 5", [&] { return info(full, 4, 5); }},
      {"extended count 27", [&] { return info(full, 5, 27); }},
      {"identifier missing", [&] { return info(empty, 4, 6); }},
      {"name missing", [&] { return info(empty, 5, 28); }},
      {"task info on a thread port", [&] { return taskInfo(full, 22, 93); }},
      {"task info flavor 18", [&] { return taskInfo(task, 18, 93); }},
      {"task info count 92", [&] { return taskInfo(task, 22, 92); }},
      {"task info on an unknown port", [&] { return taskInfo(unknown, 22, 93); }},
      {"threads of a thread port",
       [&] {
         thread_act_array_t threads = nullptr;
         mach_msg_type_number_t threadCount = 0;
         return task_threads(full, &threads, &threadCount);
       }},
      {"read on a thread port",
       [&] {
         vm_size_t copied = 0;
         return vm_read_overwrite(full, 0x1000, 4, addressOf(buffer.data()), &copied);
       }},
      {"array freed that was never handed out",
       [&] { return vm_deallocate(mach_task_self_, addressOf(buffer.data()), 16); }},
  };
  for (const auto& [label, call] : cases) {
    SCOPED_TRACE(label);
    EXPECT_NE(call(), KERN_SUCCESS);
  }

  // The same request that works in the layout test must now fail, since a missing footprint is an
  // error and not a zero.
  snapshot->setPhysicalFootprint(std::nullopt);
  EXPECT_NE(taskInfo(task, 22, 93), KERN_SUCCESS);
}

TEST(MachPortTableTest, ListingZeroThreadsOrFailingToListThem) {
  auto snapshot = std::make_shared<SnapshotTask>();
  ScopedTaskPort port(snapshot);
  // Starts with a non-null pointer and a count of 9, so the checks prove that an empty listing
  // writes null and 0 instead of leaving the outputs alone. With no array there is nothing to
  // free.
  thread_act_array_t threads = reinterpret_cast<thread_act_array_t>(16);
  mach_msg_type_number_t count = 9;
  ASSERT_EQ(task_threads(port.port(), &threads, &count), KERN_SUCCESS);
  EXPECT_EQ(threads, nullptr);
  EXPECT_EQ(count, 0U);

  snapshot->addThread({});
  snapshot->setThreadListFails(true);
  // Taken before the failing call: a listing that fails must not leave behind rights the caller
  // never received.
  const std::size_t rights = liveThreadRights();
  EXPECT_NE(task_threads(port.port(), &threads, &count), KERN_SUCCESS);
  EXPECT_EQ(liveThreadRights(), rights);
}

TEST(MachReadTest, DestinationIsWrittenOnlyOnFullSuccess) {
  auto snapshot = std::make_shared<SnapshotTask>();
  test::mapText(*snapshot, 0x1000, "0123456789");
  ScopedTaskPort port(snapshot);

  std::array<char, 12> out;
  out.fill('#');
  vm_size_t copied = 99;
  // The text ends at 0x100A, so 8 bytes from 0x1004 would run two past it. The six readable bytes
  // must not be delivered either, and the # filling shows that none were.
  EXPECT_NE(vm_read_overwrite(port.port(), 0x1004, 8, addressOf(out.data()), &copied),
            KERN_SUCCESS);
  EXPECT_EQ(std::string(out.data(), out.size()), "############");

  // Six bytes end exactly at 0x100A and succeed; the other six places of the buffer keep their
  // filling.
  ASSERT_EQ(vm_read_overwrite(port.port(), 0x1004, 6, addressOf(out.data()), &copied),
            KERN_SUCCESS);
  EXPECT_EQ(copied, 6U);
  EXPECT_EQ(std::string(out.data(), out.size()), "456789######");

  // Address plus size wraps around to a small number here, which must not pass for a valid range.
  EXPECT_NE(vm_read_overwrite(port.port(), UINT64_MAX - 2, 8, addressOf(out.data()), &copied),
            KERN_SUCCESS);
  // A zero destination and a null count pointer are both refused with an error.
  EXPECT_NE(vm_read_overwrite(port.port(), 0x1000, 4, 0, &copied), KERN_SUCCESS);
  EXPECT_NE(vm_read_overwrite(port.port(), 0x1000, 4, addressOf(out.data()), nullptr),
            KERN_SUCCESS);
}

// Regions 0x1000..0x1010 and 0x1010..0x1020 (adjacent), a gap, then 0x1030..0x1040.
class SnapshotReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::mapText(task, 0x1000, "ABCDEFGHIJKLMNOP");
    test::mapText(task, 0x1010, "abcdefghijklmnop");
    test::mapText(task, 0x1030, "0123456789:;<=>?");
  }

  // Turns a failed read into an absent value, so the table can tell it apart from text that was
  // read.
  std::optional<std::string> read(std::uint64_t address, std::size_t size) {
    std::string out(size, '\0');
    if (!task.read(address, std::as_writable_bytes(std::span(out)))) {
      return std::nullopt;
    }
    return out;
  }

  SnapshotTask task;
};

// A read may cross from one region to the next only if no byte is missing between them. For
// example, 4 bytes at 0x100E take "OP" from the first region and "ab" from the second, while 2
// bytes at 0x101F fail because 0x1020 is unmapped.
TEST_F(SnapshotReadTest, WholeRangesAcrossAdjacentRegionsOrNothing) {
  struct Case {
    std::uint64_t address;
    std::size_t size;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {0x1000, 16, "ABCDEFGHIJKLMNOP"},
      {0x100E, 4, "OPab"},
      {0x1000, 32, "ABCDEFGHIJKLMNOPabcdefghijklmnop"},
      {0x101F, 1, "p"},
      {0x101F, 2, std::nullopt},     // last byte in the gap
      {0x1020, 1, std::nullopt},     // in the gap
      {0x1018, 0x20, std::nullopt},  // across the gap into the next region
      {0x0FFF, 2, std::nullopt},     // starts before every region
      {0x1030, 16, "0123456789:;<=>?"},
      {0x103F, 2, std::nullopt},          // past the last region
      {UINT64_MAX - 3, 8, std::nullopt},  // wraps past the top
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.address << " + " << c.size);
    EXPECT_EQ(read(c.address, c.size), c.expected);
  }
}

TEST(SnapshotMapTest, LaterBytesWinWhereRegionsOverlap) {
  // Each case maps its regions in order over 0x100..0x110 of 'a'; a byte-by-byte
  // model says what every address from 0xF0 to 0x130 must then hold.
  struct Case {
    const char* label;
    std::vector<std::pair<std::uint64_t, std::string>> maps;
  };
  // In the joining case, 13 characters from 0x10E reach 0x11A: they cover the end of the first
  // region, the gap from 0x110 to 0x117 and the start of the region at 0x118.
  const Case cases[] = {
      {"inside, splitting the region", {{0x104, "XY"}}},
      {"over the start", {{0xFC, "WXYZWXYZ"}}},
      {"over the end", {{0x10C, "WXYZWXYZ"}}},
      {"exactly over it", {{0x100, "0123456789ABCDEF"}}},
      {"over it and past both ends", {{0xF8, std::string(0x20, 'Z')}}},
      {"joining two regions", {{0x118, "bbbbbbbb"}, {0x10E, "JOINJOINJOINJ"}}},
      {"over several pieces", {{0x104, "1"}, {0x108, "2"}, {0x10C, "3"}, {0x102, "-------------"}}},
      {"adjacent, touching neither", {{0xF8, "12345678"}, {0x110, "abcdefgh"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    SnapshotTask task;
    std::map<std::uint64_t, char> model;
    // Writes to the task and the model together. Assigning to a key that exists replaces its
    // character, which gives the model the same rule that later bytes win.
    auto place = [&](std::uint64_t address, const std::string& text) {
      test::mapText(task, address, text);
      for (std::size_t index = 0; index < text.size(); ++index) {
        model[address + index] = text[index];
      }
    };
    place(0x100, std::string(0x10, 'a'));
    for (const auto& [address, text] : c.maps) {
      place(address, text);
    }
    // The range extends past the lowest and highest mapped addresses, 0xF8 and 0x11F, so bytes
    // mapped by mistake outside a region are noticed too.
    for (std::uint64_t address = 0xF0; address < 0x130; ++address) {
      SCOPED_TRACE(testing::Message() << std::hex << address);
      std::byte byte{};
      const bool readable = task.read(address, std::span(&byte, 1));
      ASSERT_EQ(readable, model.count(address) == 1);
      if (readable) {
        // Reached only for addresses in the model, so operator[] does not insert a new key and
        // spoil the later checks.
        EXPECT_EQ(static_cast<char>(byte), model[address]);
      }
    }
    // Runs of the model read whole.
    std::string run;
    // Single-byte reads cannot show whether pieces join up. This pass gathers consecutive
    // addresses into a run and reads it in one call; in the adjacent case that is one run of 32
    // bytes from 0xF8 to 0x117.
    std::uint64_t first = model.begin()->first;
    for (auto it = model.begin(); it != model.end(); ++it) {
      run += it->second;
      const auto next = std::next(it);
      // A run ends at the last key or where the next address is not one higher.
      if (next == model.end() || next->first != it->first + 1) {
        std::string out(run.size(), '\0');
        EXPECT_TRUE(task.read(first, std::as_writable_bytes(std::span(out))));
        EXPECT_EQ(out, run);
        run.clear();
        if (next != model.end()) {
          first = next->first;
        }
      }
    }
  }
}

TEST(SnapshotMapTest, BytesPastTheTopOfTheAddressSpaceAreDropped) {
  SnapshotTask task;
  // Only four of the eight bytes fit, at UINT64_MAX - 3 to UINT64_MAX. The rest must not wrap
  // round to address 0.
  test::mapText(task, UINT64_MAX - 3, "12345678");
  std::array<std::byte, 4> out{};
  EXPECT_TRUE(task.read(UINT64_MAX - 3, out));
  EXPECT_EQ(static_cast<char>(out[3]), '4');
  // Four bytes from here would need two beyond the top, so the whole read fails.
  EXPECT_FALSE(task.read(UINT64_MAX - 1, out));
}

TEST(SelfTaskTest, ReadsOwnMemoryAndFailsCleanlyOnAGuardPage) {
  const long page = ::sysconf(_SC_PAGESIZE);
  ASSERT_GT(page, 0);
  const auto pageSize = static_cast<std::size_t>(page);
  void* mapping =
      ::mmap(nullptr, 2 * pageSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapping, MAP_FAILED);
  // Makes the second page unreadable, so end is the exact border between readable and forbidden
  // memory.
  ASSERT_EQ(::mprotect(static_cast<char*>(mapping) + pageSize, pageSize, PROT_NONE), 0);
  char* end = static_cast<char*>(mapping) + pageSize;
  std::memcpy(end - 8, "ABCDEFGH", 8);

  EXPECT_EQ(readThrough(mach_task_self_, addressOf(end - 8), 8), test::bytesOf("ABCDEFGH"));
  // Only the ninth byte lies on the guarded page; the read must report failure instead of crashing
  // the process or returning eight bytes.
  EXPECT_FALSE(readThrough(mach_task_self_, addressOf(end - 8), 9));
  EXPECT_FALSE(readThrough(mach_task_self_, addressOf(end), 1));
  ::munmap(mapping, 2 * pageSize);
}

TEST(SelfTaskTest, FootprintFollowsDirtiedMemoryAndThreadsAreNotListed) {
  // Asks for the process's own footprint, or returns absent on failure, so the assertions stay in
  // the test body.
  auto footprint = []() -> std::optional<std::uint64_t> {
    std::array<integer_t, TASK_VM_INFO_COUNT> info{};
    mach_msg_type_number_t size = TASK_VM_INFO_COUNT;
    if (task_info(mach_task_self_, TASK_VM_INFO, info.data(), &size) != KERN_SUCCESS) {
      return std::nullopt;
    }
    return at<std::uint64_t>(info.data(), layout::kTaskVmInfoPhysFootprint);
  };
  const auto before = footprint();
  ASSERT_TRUE(before);
  EXPECT_GT(*before, 0U);

  // 32 << 20 is 32 MiB, large enough to stand out from other changes in the process's memory.
  constexpr std::size_t kDirtied = 32 << 20;
  void* mapping =
      ::mmap(nullptr, kDirtied, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapping, MAP_FAILED);
  // Fresh private anonymous pages take up memory only once written, so every page has to be
  // touched before measuring.
  std::memset(mapping, 1, kDirtied);
  const auto after = footprint();
  ::munmap(mapping, kDirtied);
  // Checked after the unmapping, so a failed measurement does not leave the mapping behind.
  ASSERT_TRUE(after);
  // Half of the 32 MiB is enough, which leaves room for other memory of the process to shrink
  // between the measurements.
  EXPECT_GE(*after, *before + kDirtied / 2);

  thread_act_array_t threads = nullptr;
  mach_msg_type_number_t count = 0;
  // Listing threads is refused for the process's own task, although its memory and footprint can
  // be read.
  EXPECT_NE(task_threads(mach_task_self_, &threads, &count), KERN_SUCCESS);
}

}  // namespace
}  // namespace talvenor::mach
