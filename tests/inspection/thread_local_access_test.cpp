// Thread-local variables found out of process: the access a function's code makes,
// decoded, and the thread control block and dynamic thread vector it leads through.

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <vector>

#include "macho_builder.h"
#include "snapshot_builder.h"
#include "talvenor/inspection/thread_local_access.h"

namespace talvenor {
namespace {

using Access = ThreadLocalAccess::Access;
using Kind = Access::Kind;

// Takes ints because a plain number does not convert to std::byte implicitly; each value is
// expected to fit in one byte.
std::vector<std::byte> code(std::initializer_list<int> bytes) {
  std::vector<std::byte> result;
  for (const int byte : bytes) {
    result.push_back(static_cast<std::byte>(byte));
  }
  return result;
}

// Appends the parts in order with nothing between them, so instruction addresses in a later part
// shift by the length of the earlier ones.
std::vector<std::byte> joined(std::initializer_list<std::vector<std::byte>> parts) {
  std::vector<std::byte> result;
  for (const auto& part : parts) {
    result.insert(result.end(), part.begin(), part.end());
  }
  return result;
}

// An access is accepted only when the whole function, from its first byte to its ret, is made of
// known pieces. The expected Access holds the kind, the address of the table entry if there is
// one, and the sum of the constants added afterwards.
TEST(ThreadLocalAccessTest, DecodesTheFormsAFunctionReturningAVariablesAddressTakes) {
  // The C++ runtime's __cxa_get_globals as this machine's libstdc++ has it, at its
  // address there; objdump names 0x212e60 as the tls_index's.
  const auto runtime = code({0xF3, 0x0F, 0x1E, 0xFA, 0x48, 0x83, 0xEC, 0x08, 0x48, 0x8D, 0x3D,
                             0x71, 0xAD, 0x16, 0x00, 0xE8, 0x3C, 0x2C, 0xFF, 0xFF, 0x48, 0x83,
                             0xC4, 0x08, 0x48, 0x05, 0x00, 0x00, 0x00, 0x00, 0xC3});
  const auto ret = code({0xC3});
  struct Case {
    const char* name;
    std::vector<std::byte> code;
    std::uint64_t address;
    std::optional<Access> expected;
  };
  // Table addresses are relative to the end of the instruction that names them. In the runtime's
  // code the lea ends 15 bytes in, so 0xA80EF + 0x16AD71 = 0x212E60; a negative displacement works
  // alike, 0x1008 - 0x10 = 0xFF8. Added constants are signed 32-bit or 8-bit values: A8 FF FF FF
  // is -0x58, and 0x10 followed by -8 sums to 8. Bytes after the ret are not looked at, but a
  // missing ret, a second access or a constant ahead of the access makes the result nullopt.
  const Case cases[] = {
      {"local dynamic, as the runtime has it", runtime, 0xA80E0,
       Access{Kind::kModuleIndex, 0x212E60, 0}},
      {"code after the ret", joined({runtime, code({0x90, 0xFF, 0xFF})}), 0xA80E0,
       Access{Kind::kModuleIndex, 0x212E60, 0}},
      {"general dynamic with the linker's padding",
       code({0x66, 0x48, 0x8D, 0x3D, 0x10, 0, 0, 0, 0x66, 0x66, 0x48, 0xE8, 0, 0, 0, 0, 0xC3}),
       0x1000, Access{Kind::kModuleIndex, 0x1018, 0}},
      {"general dynamic calling through the offset table",
       code({0x66, 0x48, 0x8D, 0x3D, 0x10, 0, 0, 0, 0x66, 0x48, 0xFF, 0x15, 0x20, 0, 0, 0, 0xC3}),
       0x1000, Access{Kind::kModuleIndex, 0x1018, 0}},
      {"an aligning push, a backward table and a lea",
       code({0x50, 0x48, 0x8D, 0x3D, 0xF0, 0xFF, 0xFF, 0xFF, 0xE8, 0,    0,   0,
             0,    0x48, 0x8D, 0x80, 0x00, 0x01, 0,    0,    0x59, 0xF3, 0xC3}),
       0x1000, Access{Kind::kModuleIndex, 0xFF8, 0x100}},
      {"local exec, as the linker relaxes it in a static program",
       code({0xF3, 0x0F, 0x1E, 0xFA, 0x48, 0x83, 0xEC, 0x08, 0x66, 0x66, 0x66,
             0x64, 0x48, 0x8B, 0x04, 0x25, 0,    0,    0,    0,    0x48, 0x83,
             0xC4, 0x08, 0x48, 0x05, 0xA8, 0xFF, 0xFF, 0xFF, 0xC3}),
       0x415A00, Access{Kind::kThreadPointer, 0, -0x58}},
      {"initial exec with two constants",
       code({0x48, 0x8B, 0x05, 0x00, 0x10, 0,    0,    0x64, 0x48, 0x03, 0x04, 0x25, 0,
             0,    0,    0,    0x48, 0x83, 0xC0, 0x10, 0x48, 0x8D, 0x40, 0xF8, 0xC3}),
       0x1000, Access{Kind::kThreadPointerOffsetAt, 0x2007, 0x8}},
      {"no code", {}, 0x1000, std::nullopt},
      {"cut before its ret", std::vector<std::byte>(runtime.begin(), runtime.end() - 1), 0xA80E0,
       std::nullopt},
      {"the table's address without the call",
       code({0x48, 0x8D, 0x3D, 0x10, 0, 0, 0, 0x48, 0x89, 0xC7, 0xC3}), 0x1000, std::nullopt},
      {"another instruction", code({0x55, 0x48, 0x89, 0xE5, 0xC3}), 0x1000, std::nullopt},
      {"no access", code({0x48, 0x83, 0xEC, 0x08, 0x48, 0x83, 0xC4, 0x08, 0xC3}), 0x1000,
       std::nullopt},
      {"a constant before the access",
       joined({code({0x48, 0x05, 0x10, 0, 0, 0}),
               std::vector<std::byte>(runtime.begin() + 4, runtime.end())}),
       0x1000, std::nullopt},
      {"two accesses",
       code({0x64, 0x48, 0x8B, 0x04, 0x25, 0, 0, 0, 0, 0x64, 0x48, 0x8B, 0x04, 0x25, 0, 0, 0, 0,
             0xC3}),
       0x1000, std::nullopt},
      {"a thread pointer read at another offset",
       code({0x64, 0x48, 0x8B, 0x04, 0x25, 0x08, 0, 0, 0, 0xC3}), 0x1000, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ThreadLocalAccess::decode(c.code, c.address), c.expected);
  }

  // Stack adjustments without end are no such function.
  std::vector<std::byte> adjustments;
  // One such sub is accepted in the cases above, so it is the run of twenty, 80 bytes in all, that
  // has to be refused here, even with an access and a ret after it.
  for (int i = 0; i < 20; ++i) {
    const auto sub = code({0x48, 0x83, 0xEC, 0x08});
    adjustments.insert(adjustments.end(), sub.begin(), sub.end());
  }
  const auto access = code({0x64, 0x48, 0x8B, 0x04, 0x25, 0, 0, 0, 0});
  EXPECT_EQ(ThreadLocalAccess::decode(joined({adjustments, access, ret}), 0x1000), std::nullopt);
}

// Each case lays out a small thread in a snapshot: the control block at kThread, the vector around
// kVector and the table entry at kSlot. The defaults in Case describe a thread that resolves, and
// a case overrides just the fields it is about.
TEST(ThreadLocalAccessTest, ResolvesThroughAThreadsControlBlockAndThreadVector) {
  constexpr std::uint64_t kThread = 0x7F0000001000;  // the thread pointer
  constexpr std::uint64_t kVector = 0x500010;        // entry 0; its length lies before it
  constexpr std::uint64_t kSlot = 0x600000;          // tls_index, or an offset
  constexpr std::uint64_t kBlock = 0x7F0000200000;   // module 2's block
  struct Case {
    const char* name;
    Access access;
    // self and selfAgain are the first and third words of the control block. Both have to equal
    // the thread pointer, which is how a wrong pointer is told from a real control block.
    std::uint64_t self = kThread;
    std::uint64_t selfAgain = kThread;
    std::uint64_t vector = kVector;
    std::uint64_t length = 4;
    // First word at kSlot: a module number for kModuleIndex, but a signed offset from the thread
    // pointer for kThreadPointerOffsetAt, hence the cast of -0x80 below.
    std::uint64_t module = 2;
    std::uint64_t block = kBlock;
    std::uint64_t threadPointer = kThread;
    // Absent unless a case sets it, so the cases that name no expected value are the ones that
    // must fail to resolve.
    std::optional<std::uint64_t> expected{};
  };
  const Access module{Kind::kModuleIndex, kSlot, 8};
  // For a module the address is block + offset from the table + constant: 0x7F0000200000 + 0x40 +
  // 8 = 0x7F0000200048. Initial exec gives 0x7F0000001000 - 0x80 + 0x10 = 0x7F0000000F90. The
  // length is inclusive, so module 2 resolves with length 2 and not with length 1. A block of all
  // ones means not allocated yet and must not be taken for an address. With the vector at 8,
  // stepping back 16 bytes to its length would wrap below zero.
  const Case cases[] = {
      {.name = "the module's block", .access = module, .expected = kBlock + 0x40 + 8},
      {.name = "the last module the vector holds",
       .access = module,
       .length = 2,
       .expected = kBlock + 0x40 + 8},
      {.name = "local exec",
       .access = {Kind::kThreadPointer, 0, -0x58},
       .expected = kThread - 0x58},
      {.name = "initial exec",
       .access = {Kind::kThreadPointerOffsetAt, kSlot, 0x10},
       .module = static_cast<std::uint64_t>(-0x80),
       .expected = kThread - 0x80 + 0x10},
      {.name = "a control block that does not start with itself", .access = module, .self = 0},
      {.name = "a control block whose self is another",
       .access = {Kind::kThreadPointer, 0, 0},
       .selfAgain = kThread + 0x1000},
      {.name = "no thread pointer", .access = module, .threadPointer = 0},
      {.name = "module 0", .access = module, .module = 0},
      {.name = "a module beyond the vector's length", .access = module, .length = 1},
      {.name = "a module beyond any vector",
       .access = module,
       .length = ~std::uint64_t{0},
       .module = 0x10001},
      {.name = "an unallocated block", .access = module, .block = ~std::uint64_t{0}},
      {.name = "no block", .access = module, .block = 0},
      {.name = "an unreadable vector", .access = module, .vector = 0x900000},
      {.name = "a vector at the bottom of the address space", .access = module, .vector = 8},
      {.name = "an unreadable table", .access = {Kind::kModuleIndex, 0x900000, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Nothing is shared between cases; 0x900000 is never mapped, which is what makes it
    // unreadable.
    const test::MappedTask task;
    test::mapWords(*task.task, kThread, {c.self, c.vector, c.selfAgain});
    // Entries are 16 bytes each, so module 2's lies at kVector + 32. That is 48 bytes past the
    // start of this list, the seventh word, where c.block stands.
    test::mapWords(*task.task, kVector - 16, {c.length, 0, 1, 0, 0, 0, c.block, 0});
    // The second word, 0x40, is the variable's offset within its module's block; it plays no part
    // when the first word is itself an offset.
    test::mapWords(*task.task, kSlot, {c.module, 0x40});
    EXPECT_EQ(ThreadLocalAccess::resolve(task.memory(), c.access, c.threadPointer), c.expected);
  }
}

}  // namespace
}  // namespace talvenor
