#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "talvenor/inspection/task_memory.h"

// Where a thread's copy of a thread-local variable lies in a crashed x86_64 process of
// the GNU C library, found out of process from a function that returns the variable's
// address (such as the C++ runtime's `__cxa_get_globals`) and the thread's thread pointer
// (its fs_base). Stateless; nothing is raised, anything unexpected only gives no address.
//
// Example:
//   if (auto access = ThreadLocalAccess::decode(code, functionAddress)) {
//     auto address = ThreadLocalAccess::resolve(memory, *access, fsBase);
//   }
namespace talvenor::ThreadLocalAccess {

// How the function reaches the variable, as its code says.
struct Access {
  enum class Kind {
    // Through __tls_get_addr with the module's tls_index (module id, offset) at `slot`:
    // the block the thread's dynamic thread vector holds for that module.
    kModuleIndex,
    // An offset from the thread pointer that the word at `slot` holds (initial exec).
    kThreadPointerOffsetAt,
    // A fixed offset from the thread pointer (local exec: a static program, or the
    // executable's own variables).
    kThreadPointer,
  };
  Kind kind = Kind::kThreadPointer;
  std::uint64_t slot = 0;  // the word's address in the task; unused for kThreadPointer
  std::int64_t addend = 0;

  friend bool operator==(const Access&, const Access&) = default;
};

// The access of a function whose code, starting at `address`, is nothing but: an optional
// endbr64 and stack adjustments around one of
//   lea tls_index(%rip),%rdi; call __tls_get_addr   (with or without the linker's
//                                                     padding prefixes, or a call through
//                                                     the global offset table)
//   mov offset(%rip),%rax; add %fs:0,%rax
//   mov %fs:0,%rax
// then additions of constants to %rax (add or lea) and ret. Absent for any other code,
// and for code cut before its ret.
std::optional<Access> decode(std::span<const std::byte> code, std::uint64_t address);

// The variable's address in the thread whose thread pointer is `threadPointer`. The
// thread's control block must point at itself (its first and third words), a module id
// must be at least 1 and within the length the dynamic thread vector states (at most
// 0x10000), and its block must be allocated; otherwise, or when a word is unreadable,
// absent.
std::optional<std::uint64_t> resolve(const TaskMemory& memory, const Access& access,
                                     std::uint64_t threadPointer);

}  // namespace talvenor::ThreadLocalAccess
