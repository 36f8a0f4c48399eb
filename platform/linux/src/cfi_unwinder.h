#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "live_images.h"
#include "live_task.h"

namespace talvenor::live {

// A file the unwinder may read call-frame information from: an image of the process whose
// file was checked to be the mapped one, mapped at [start, end).
struct UnwindImage {
  std::string path;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  // The checked file: a file at the path that is no longer this one is not read.
  FileIdentity file;
};

// One thread's stack as the unwinder found it.
struct UnwoundStack {
  // The program counter first, then return addresses, outermost last.
  std::vector<std::uint64_t> frames;
  // Per frame: true when the address is a return address, which points just after the
  // call; false for an interrupted instruction (the first frame, and the frame a signal
  // interrupted).
  std::vector<bool> returnAddress;
};

// Unwinds the threads of a crashed process by the call-frame information (.eh_frame,
// .debug_frame) of the files it maps, starting from the registers saved when each
// thread was stopped (or saved in a core), through elfutils' libdwfl. Where no call-frame
// information covers an address (code built without unwind tables, the C library's clone3 at
// its system call), the step is taken by a return address that proves itself (FramelessSteps:
// at the top of the stack, the return from a direct call of the frame's own function; else the
// frame-pointer chain's, when a call comes before it), and call-frame information takes over
// again from the caller; where none proves itself the stack ends there, rather than go on by a
// guess. A stack ends where the outermost frame says it ends, where a step cannot be taken, at a
// frame that repeats the one before it, or at the limit.
//
// Only the files it is given are read, each opened when a stack first reaches it, as a
// regular file that is still the one checked, whose headers are checked again against its
// size before libelf reads them; no file is looked for by name, and the kernel's virtual
// shared object is read from the process's memory. Of a file's compressed sections only
// .debug_frame is inflated, and only when it claims at most 64 MiB: the others are left
// out, as libelf would allocate what their headers claim. Addresses in no given file are
// unwound by the frame-pointer chain.
//
// Made once per capture: the files are opened and their tables parsed once, for all
// threads. On x86_64 each address's rules are decoded once and kept (CfiSteps), and a
// thread is walked by them; a thread with a step they do not cover (a signal frame, an
// address without call-frame information) is walked by libdwfl, with the same result. Memory is
// read through the task (process_vm_readv for a live process, the core and its mapped files for a
// saved one), a page at a time, and the pages are kept for the unwinder's life (the process is
// stopped), so no ptrace request is made and the unwinder may run on any thread, though on one at a
// time.
//
// Example:
//   if (auto unwinder = CfiUnwinder::make(task, images, vdso)) {
//     std::optional<UnwoundStack> stack = unwinder->unwind(0, 256);
//   }
class CfiUnwinder {
 public:
  // How steps are taken: by the cached rules where they cover a thread, or by libdwfl
  // alone (what the cached rules are checked against).
  enum class Stepping { kCachedRows, kLibdwflOnly };

  // The unwinder of the task's process and threads, with the call-frame information of
  // `images` and of the virtual shared object at `vdso`; absent when none of them can
  // tell the machine.
  static std::unique_ptr<CfiUnwinder> make(
      std::shared_ptr<const StoppedTask> task, std::vector<UnwindImage> images,
      std::optional<std::pair<std::uint64_t, std::uint64_t>> vdso,
      Stepping stepping = Stepping::kCachedRows);

  ~CfiUnwinder();
  CfiUnwinder(const CfiUnwinder&) = delete;
  CfiUnwinder& operator=(const CfiUnwinder&) = delete;

  // The stack of the task's thread at that position, with at most `limit` frames; absent
  // when there is no such thread, its registers were not read, or not even its first
  // frame could be had.
  std::optional<UnwoundStack> unwind(std::size_t thread, std::size_t limit);

 private:
  struct State;
  explicit CfiUnwinder(std::unique_ptr<State> state);

  std::unique_ptr<State> state_;
};

}  // namespace talvenor::live
