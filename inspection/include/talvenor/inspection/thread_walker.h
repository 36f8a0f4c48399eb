#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "talvenor/crashreport/crashed_process.h"
#include "talvenor/inspection/task_memory.h"

namespace talvenor {

// One thread of a task as the walker found it.
struct ThreadSnapshot {
  // The kernel's thread identifier; 0 when it could not be queried.
  std::uint64_t id = 0;
  // Absent when it could not be queried or is empty.
  std::optional<std::string> name;
  // "pc", "lr", "fp", "sp" (stripped) when the thread state was read; "far", "esr",
  // "exception" (as read) when the exception state was read.
  std::map<std::string, std::uint64_t> registers;
  // The program counter first, then return addresses, outermost last.
  std::vector<std::uint64_t> frames;
  // True when frames[1], if present, came from the link register rather than from a
  // frame record.
  bool secondFrameIsLinkRegister = false;
  // True when the frame limit stopped the walk with frames left below the last one.
  bool stackCut = false;

  // True when the exception state holds a non-zero exception.
  bool faulted() const;

  friend bool operator==(const ThreadSnapshot&, const ThreadSnapshot&) = default;
};

// Enumerates a task's threads and unwinds each by its frame records (and
// asynchronous contexts) in task memory. Holds no state.
//
// Example:
//   auto threads = ThreadWalker::threads(memory, ThreadWalker::defaultFrameLimit,
//                                        ThreadWalker::defaultThreadLimit);
namespace ThreadWalker {

inline constexpr std::ptrdiff_t defaultFrameLimit = 256;
inline constexpr std::ptrdiff_t defaultThreadLimit = 256;

// Removes pointer-authentication signatures and tag bits: keeps the low 47 bits.
constexpr std::uint64_t strip(std::uint64_t pointer) {
  return pointer & 0x00007FFFFFFFFFFFULL;
}

// A better unwinder's stack of the thread at an index of the task's thread list, with at
// most the given number of frames (the program counter first, then return addresses,
// outermost last) and whether the limit cut it, or absent where it has none.
using UnwoundStack =
    std::function<std::optional<UnwoundFrames>(std::size_t thread, std::size_t limit)>;

// Snapshots of the first `threadLimit` threads of the reader's task, in the kernel's
// order, each with at most `frameLimit` frames. Negative limits count as 0. Every
// thread port obtained is released before returning. Empty when the threads cannot
// be listed. Where `unwound` gives a thread's stack, it is taken in place of the walk
// of frame records (its second frame is then never the link register's), and so is what
// it says of the limit cutting it. The walk of frame records reads one record past the
// limit, so a stack that ends exactly at the limit is not taken as cut.
std::vector<ThreadSnapshot> threads(const TaskMemory& of, std::ptrdiff_t frameLimit,
                                    std::ptrdiff_t threadLimit,
                                    const UnwoundStack& unwound = nullptr);

}  // namespace ThreadWalker
}  // namespace talvenor
