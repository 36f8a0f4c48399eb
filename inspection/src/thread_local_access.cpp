#include "talvenor/inspection/thread_local_access.h"

#include <array>
#include <cstddef>
#include <initializer_list>

#include "little_endian.h"

namespace talvenor::ThreadLocalAccess {
namespace {

// The GNU C library's thread control block on x86_64 (tcbhead_t), at the thread pointer,
// and its dynamic thread vector, whose entries (dtv_t) are two words: the block's
// address first. The vector's pointer points at entry 0 (the generation); the entry
// before it holds the vector's length, and module ids count from 1.
namespace tcb {
inline constexpr std::uint64_t kSelf = 0;  // tcb: the block itself
inline constexpr std::uint64_t kVector = 8;
inline constexpr std::uint64_t kSelfAgain = 16;  // self: the block itself
inline constexpr std::uint64_t kEntrySize = 16;
inline constexpr std::uint64_t kModuleCountMax = 0x10000;
inline constexpr std::uint64_t kUnallocated = ~std::uint64_t{0};  // TLS_DTV_UNALLOCATED
}  // namespace tcb

// The instructions the decoder knows, as their bytes up to an immediate or displacement.
constexpr std::array<std::byte, 4> kEndBranch = {std::byte{0xF3}, std::byte{0x0F}, std::byte{0x1E},
                                                 std::byte{0xFA}};
constexpr std::array<std::byte, 3> kSubRsp8 = {std::byte{0x48}, std::byte{0x83}, std::byte{0xEC}};
constexpr std::array<std::byte, 3> kAddRsp8 = {std::byte{0x48}, std::byte{0x83}, std::byte{0xC4}};
constexpr std::array<std::byte, 3> kLeaRdiRip = {std::byte{0x48}, std::byte{0x8D}, std::byte{0x3D}};
constexpr std::array<std::byte, 3> kMovRaxRip = {std::byte{0x48}, std::byte{0x8B}, std::byte{0x05}};
constexpr std::array<std::byte, 2> kCallIndirectRip = {std::byte{0xFF}, std::byte{0x15}};
// mov %fs:0,%rax and add %fs:0,%rax, with their absolute zero displacement.
constexpr std::array<std::byte, 9> kMovRaxFs = {std::byte{0x64}, std::byte{0x48}, std::byte{0x8B},
                                                std::byte{0x04}, std::byte{0x25}, std::byte{0},
                                                std::byte{0},    std::byte{0},    std::byte{0}};
constexpr std::array<std::byte, 9> kAddRaxFs = {std::byte{0x64}, std::byte{0x48}, std::byte{0x03},
                                                std::byte{0x04}, std::byte{0x25}, std::byte{0},
                                                std::byte{0},    std::byte{0},    std::byte{0}};
constexpr std::array<std::byte, 2> kAddRax32 = {std::byte{0x48}, std::byte{0x05}};
constexpr std::array<std::byte, 3> kAddRax8 = {std::byte{0x48}, std::byte{0x83}, std::byte{0xC0}};
constexpr std::array<std::byte, 3> kLeaRaxRax32 = {std::byte{0x48}, std::byte{0x8D},
                                                   std::byte{0x80}};
constexpr std::array<std::byte, 3> kLeaRaxRax8 = {std::byte{0x48}, std::byte{0x8D},
                                                  std::byte{0x40}};
constexpr std::byte kCallRelative{0xE8};
constexpr std::byte kReturn{0xC3};
constexpr std::array<std::byte, 2> kRepeatReturn = {std::byte{0xF3}, std::byte{0xC3}};
constexpr std::byte kOperandSize{0x66};
constexpr std::byte kWide{0x48};  // REX.W
constexpr std::byte kPushRax{0x50};
// pop %rcx and pop %rdx, which undo a push that aligned the stack and leave %rax alone.
constexpr std::byte kPopRcx{0x59};
constexpr std::byte kPopRdx{0x5A};

// More than this many instructions is no such function.
constexpr int kInstructionsMax = 16;

// Reads the code from the start, one known instruction at a time.
class Cursor {
 public:
  Cursor(std::span<const std::byte> code, std::uint64_t address) : code_(code), address_(address) {}

  bool atEnd() const { return at_ >= code_.size(); }
  // The task address of the current position.
  std::uint64_t address() const { return address_ + at_; }

  // Takes `bytes` when the code continues with them.
  template <std::size_t N>
  bool take(const std::array<std::byte, N>& bytes) {
    if (code_.size() - at_ < N) {
      return false;
    }
    for (std::size_t i = 0; i < N; ++i) {
      if (code_[at_ + i] != bytes[i]) {
        return false;
      }
    }
    at_ += N;
    return true;
  }
  bool take(std::byte byte) { return take(std::array<std::byte, 1>{byte}); }

  // Takes up to `most` bytes that are any of `prefixes`.
  void skipPrefixes(std::initializer_list<std::byte> prefixes, int most) {
    for (int i = 0; i < most && !atEnd(); ++i) {
      bool known = false;
      for (const std::byte prefix : prefixes) {
        known = known || code_[at_] == prefix;
      }
      if (!known) {
        return;
      }
      ++at_;
    }
  }

  // Takes a signed immediate or displacement of `width` bytes (1 or 4).
  std::optional<std::int64_t> signedValue(std::size_t width) {
    const auto raw = littleEndian(code_, at_, width);
    if (!raw) {
      return std::nullopt;
    }
    at_ += width;
    const std::uint64_t sign = std::uint64_t{1} << (width * 8 - 1);
    return static_cast<std::int64_t>((*raw ^ sign) - sign);
  }

  // Takes a 32-bit displacement from the end of the instruction it ends: the address it
  // names.
  std::optional<std::uint64_t> ripRelative() {
    const auto displacement = signedValue(4);
    if (!displacement) {
      return std::nullopt;
    }
    return address() + static_cast<std::uint64_t>(*displacement);
  }

  // Saves and restores the position, to try one form after another.
  std::size_t mark() const { return at_; }
  void reset(std::size_t mark) { at_ = mark; }

 private:
  std::span<const std::byte> code_;
  std::uint64_t address_;
  std::size_t at_ = 0;
};

// The access instruction (or pair) at the cursor, taken; absent when the code holds none
// there.
std::optional<Access> takeAccess(Cursor& cursor) {
  const std::size_t start = cursor.mark();
  // General and local dynamic: the tls_index's address in %rdi, then the call.
  cursor.skipPrefixes({kOperandSize}, 1);
  if (cursor.take(kLeaRdiRip)) {
    const auto slot = cursor.ripRelative();
    cursor.skipPrefixes({kOperandSize, kWide}, 3);
    const bool call = cursor.take(kCallRelative) || cursor.take(kCallIndirectRip);
    if (!slot || !call || !cursor.signedValue(4)) {
      return std::nullopt;
    }
    return Access{Access::Kind::kModuleIndex, *slot, 0};
  }
  cursor.reset(start);
  // Initial exec: the offset from the global offset table, then the thread pointer added.
  if (cursor.take(kMovRaxRip)) {
    const auto slot = cursor.ripRelative();
    if (!slot || !cursor.take(kAddRaxFs)) {
      return std::nullopt;
    }
    return Access{Access::Kind::kThreadPointerOffsetAt, *slot, 0};
  }
  cursor.reset(start);
  // Local exec, as compiled or as the linker relaxed a dynamic access (with padding).
  cursor.skipPrefixes({kOperandSize}, 3);
  if (cursor.take(kMovRaxFs)) {
    return Access{Access::Kind::kThreadPointer, 0, 0};
  }
  cursor.reset(start);
  return std::nullopt;
}

// A constant added to %rax at the cursor, taken.
std::optional<std::int64_t> takeAddend(Cursor& cursor) {
  if (cursor.take(kAddRax32) || cursor.take(kLeaRaxRax32)) {
    return cursor.signedValue(4);
  }
  if (cursor.take(kAddRax8) || cursor.take(kLeaRaxRax8)) {
    return cursor.signedValue(1);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> wordAt(const TaskMemory& memory, std::uint64_t address) {
  return memory.read<std::uint64_t>(address);
}

}  // namespace

std::optional<Access> decode(std::span<const std::byte> code, std::uint64_t address) {
  Cursor cursor(code, address);
  std::optional<Access> access;
  cursor.take(kEndBranch);
  for (int count = 0; count < kInstructionsMax && !cursor.atEnd(); ++count) {
    if (cursor.take(kSubRsp8) || cursor.take(kAddRsp8)) {
      if (!cursor.signedValue(1)) {
        return std::nullopt;
      }
      continue;
    }
    if (cursor.take(kPushRax) || cursor.take(kPopRcx) || cursor.take(kPopRdx)) {
      continue;
    }
    if (cursor.take(kReturn) || cursor.take(kRepeatReturn)) {
      return access;
    }
    if (!access) {
      access = takeAccess(cursor);
      if (!access) {
        return std::nullopt;
      }
      continue;
    }
    const auto addend = takeAddend(cursor);
    if (!addend) {
      return std::nullopt;
    }
    // Two 32-bit constants cannot overflow 64 bits within 16 instructions.
    access->addend += *addend;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> resolve(const TaskMemory& memory, const Access& access,
                                     std::uint64_t threadPointer) {
  if (threadPointer == 0 || threadPointer > UINT64_MAX - tcb::kSelfAgain) {
    return std::nullopt;
  }
  const auto self = wordAt(memory, threadPointer + tcb::kSelf);
  const auto selfAgain = wordAt(memory, threadPointer + tcb::kSelfAgain);
  if (self != threadPointer || selfAgain != threadPointer) {
    return std::nullopt;
  }
  const auto addend = static_cast<std::uint64_t>(access.addend);  // modulo 2^64
  switch (access.kind) {
    case Access::Kind::kThreadPointer:
      return threadPointer + addend;
    case Access::Kind::kThreadPointerOffsetAt: {
      const auto offset = wordAt(memory, access.slot);
      if (!offset) {
        return std::nullopt;
      }
      return threadPointer + *offset + addend;
    }
    case Access::Kind::kModuleIndex:
      break;
  }
  const auto module = wordAt(memory, access.slot);
  const auto offset = access.slot > UINT64_MAX - 8 ? std::nullopt : wordAt(memory, access.slot + 8);
  const auto vector = wordAt(memory, threadPointer + tcb::kVector);
  if (!module || !offset || !vector || *module == 0 || *module > tcb::kModuleCountMax ||
      *vector < tcb::kEntrySize) {
    return std::nullopt;
  }
  const auto length = wordAt(memory, *vector - tcb::kEntrySize);
  if (!length || *module > *length || *vector > UINT64_MAX - *module * tcb::kEntrySize) {
    return std::nullopt;
  }
  const auto block = wordAt(memory, *vector + *module * tcb::kEntrySize);
  if (!block || *block == 0 || *block == tcb::kUnallocated) {
    return std::nullopt;
  }
  return *block + *offset + addend;
}

}  // namespace talvenor::ThreadLocalAccess
