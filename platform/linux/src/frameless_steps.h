#pragma once

#include <elfutils/libdwfl.h>

#include <cstdint>
#include <optional>

#include "cfi_steps.h"

// Steps of a stack walk where no call-frame information covers a frame's address (code built
// without unwind tables, a hand-written function that ends its information before a system
// call, as the C library's clone3 does). Debuggers fall back there to the frame-pointer chain
// and to the frame of a function that keeps its return address at the top of its stack; so
// does this, but it takes a return address only when it proves itself:
//
//   - at the top of the stack, or a few words above it (what the function pushed or set
//     aside before it called on), a return address whose instruction before it is a direct
//     call of the very function the frame is in: the frame's own caller;
//   - failing that, the return address the frame pointer leads to, when the instruction
//     before it is a call of any form.
//
// A frame nothing proves ends the stack: a step never makes up a frame from a stale value, a
// pointer into data or a register that was never a frame pointer. x86-64 only.
namespace talvenor::live {

class FramelessSteps {
 public:
  // The modules reported to `dwfl`: where the process's code lies, and its symbols.
  explicit FramelessSteps(Dwfl* dwfl) : dwfl_(dwfl) {}

  // The caller of `frame`, its words read through `memory`; absent when no return address
  // proves itself.
  std::optional<CfiFrame> step(const CfiFrame& frame, WordSource& memory) const;

  // True when the frame pointer of `frame` leads to the kernel's return from a signal
  // handler (which nothing calls: the kernel sets it up), where the walk must go on by the
  // signal frame the kernel left on the stack.
  bool framePointerLeadsToSignalFrame(const CfiFrame& frame, WordSource& memory) const;

 private:
  // How the instruction that ends just before `returnAddress` calls, when it is a call.
  struct Call {
    bool direct = false;
    std::uint64_t target = 0;  // of a direct call
  };
  std::optional<Call> callBefore(std::uint64_t returnAddress, WordSource& memory) const;
  // Where the function holding `address` starts, by the module's symbols, when they say.
  std::optional<std::uint64_t> functionStart(std::uint64_t address) const;
  bool inModule(std::uint64_t address) const;
  // The return address the frame pointer leads to, with the frame pointer saved beside it,
  // when the frame pointer lies on the frame's stack.
  struct Linked {
    std::uint64_t framePointer = 0;
    std::uint64_t savedFramePointer = 0;
    std::uint64_t returnAddress = 0;
  };
  std::optional<Linked> linked(const CfiFrame& frame, WordSource& memory) const;

  Dwfl* dwfl_;
};

}  // namespace talvenor::live
