#include "frameless_steps.h"

#include <elfutils/libdw.h>

#include <array>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace talvenor::live {
namespace {

// How far above the stack pointer a return address is looked for: what a function pushes
// and sets aside before it calls on rarely passes this; a larger frame ends the stack.
constexpr std::uint64_t kScanWords = 64;
// How far a frame's address may lie past the start of its function when no symbol says
// where that is: a call's target that far before it is taken for the function's start.
constexpr std::uint64_t kLargestFunction = 64 * 1024;
// How far above the stack pointer a frame pointer may lie: a value past this is no frame
// pointer of this stack.
constexpr std::uint64_t kLargestFrame = 1 << 20;
constexpr unsigned kFramePointer = 6;  // rbp's DWARF number

}  // namespace

std::optional<FramelessSteps::Linked> FramelessSteps::linked(const CfiFrame& frame,
                                                             WordSource& memory) const {
  if (!frame.has(kFramePointer) || !frame.has(CfiFrame::kStackPointer)) {
    return std::nullopt;
  }
  const std::uint64_t framePointer = frame.values[kFramePointer];
  const std::uint64_t stackPointer = frame.values[CfiFrame::kStackPointer];
  if (framePointer < stackPointer || framePointer - stackPointer > kLargestFrame ||
      framePointer % 8 != 0) {
    return std::nullopt;
  }
  const std::optional<std::uint64_t> saved = memory.readWord(framePointer);
  const std::optional<std::uint64_t> returnAddress = memory.readWord(framePointer + 8);
  if (!saved || !returnAddress) {
    return std::nullopt;
  }
  return Linked{framePointer, *saved, *returnAddress};
}

bool FramelessSteps::framePointerLeadsToSignalFrame(const CfiFrame& frame,
                                                    WordSource& memory) const {
  const std::optional<Linked> link = linked(frame, memory);
  Dwfl_Module* module = link ? dwfl_addrmodule(dwfl_, link->returnAddress) : nullptr;
  if (module == nullptr) {
    return false;
  }
  // The kernel's return lies in code of its own, which its call-frame information marks.
  for (const bool eh : {true, false}) {
    Dwarf_Addr bias = 0;
    Dwarf_CFI* cfi = eh ? dwfl_module_eh_cfi(module, &bias) : dwfl_module_dwarf_cfi(module, &bias);
    Dwarf_Frame* found = nullptr;
    if (cfi == nullptr || dwarf_cfi_addrframe(cfi, link->returnAddress - bias, &found) != 0) {
      continue;
    }
    bool signal = false;
    Dwarf_Addr start = 0;
    Dwarf_Addr end = 0;
    const bool marked = dwarf_frame_info(found, &start, &end, &signal) >= 0 && signal;
    std::free(found);
    return marked;
  }
  return false;
}

bool FramelessSteps::inModule(std::uint64_t address) const {
  return dwfl_addrmodule(dwfl_, address) != nullptr;
}

std::optional<std::uint64_t> FramelessSteps::functionStart(std::uint64_t address) const {
  Dwfl_Module* module = dwfl_addrmodule(dwfl_, address);
  if (module == nullptr) {
    return std::nullopt;
  }
  GElf_Sym symbol{};
  GElf_Off offset = 0;
  const char* name =
      dwfl_module_addrinfo(module, address, &offset, &symbol, nullptr, nullptr, nullptr);
  // Only a function whose size covers the address: the nearest symbol before it may be
  // another function's, when the one holding it has none (a hidden one of a stripped file).
  if (name == nullptr || GELF_ST_TYPE(symbol.st_info) != STT_FUNC || symbol.st_size == 0 ||
      offset >= symbol.st_size) {
    return std::nullopt;
  }
  return address - offset;
}

std::optional<FramelessSteps::Call> FramelessSteps::callBefore(std::uint64_t returnAddress,
                                                               WordSource& memory) const {
  if (returnAddress < 8 || !inModule(returnAddress) || !inModule(returnAddress - 1)) {
    return std::nullopt;
  }
  const std::optional<std::uint64_t> word = memory.readWord(returnAddress - 8);
  if (!word) {
    return std::nullopt;
  }
  std::array<std::uint8_t, 8> bytes{};  // bytes[7] is the byte just before the address
  std::memcpy(bytes.data(), &*word, bytes.size());
  // call rel32: E8 and four bytes of displacement.
  if (bytes[3] == 0xE8) {
    std::int32_t displacement = 0;
    std::memcpy(&displacement, bytes.data() + 4, sizeof displacement);
    return Call{true, returnAddress + static_cast<std::uint64_t>(std::int64_t{displacement})};
  }
  // call r/m64: FF /2, of as many bytes as its ModRM, SIB and displacement make.
  for (std::size_t length = 2; length <= 7; ++length) {
    const std::size_t at = bytes.size() - length;
    if (bytes[at] != 0xFF) {
      continue;
    }
    const std::uint8_t modrm = bytes[at + 1];
    const unsigned mod = modrm >> 6;
    const unsigned reg = (modrm >> 3) & 7;
    const unsigned rm = modrm & 7;
    if (reg != 2) {
      continue;
    }
    std::size_t size = 2;
    if (mod != 3 && rm == 4) {
      if (at + 2 >= bytes.size()) {
        continue;
      }
      ++size;
      if (mod == 0 && (bytes[at + 2] & 7) == 5) {
        size += 4;
      }
    } else if (mod == 0 && rm == 5) {
      size += 4;  // rip-relative
    }
    size += mod == 1 ? 1 : mod == 2 ? 4 : 0;
    if (size == length) {
      return Call{false, 0};
    }
  }
  return std::nullopt;
}

std::optional<CfiFrame> FramelessSteps::step(const CfiFrame& frame, WordSource& memory) const {
#if defined(__x86_64__)
  if (!frame.has(CfiFrame::kStackPointer)) {
    return std::nullopt;
  }
  const std::uint64_t stackPointer = frame.values[CfiFrame::kStackPointer];
  // A return address belongs to the call before it: its function is looked up there.
  const std::uint64_t address = frame.initial ? frame.pc : frame.pc - 1;
  const std::optional<std::uint64_t> start = functionStart(address);
  const auto caller = [&frame](std::uint64_t returnAddress, std::uint64_t callerStackPointer) {
    CfiFrame found;
    found.pc = returnAddress;
    found.set(CfiFrame::kReturnAddress, returnAddress);
    found.set(CfiFrame::kStackPointer, callerStackPointer);
    // A function without a frame pointer leaves the register as it found it.
    if (frame.has(kFramePointer)) {
      found.set(kFramePointer, frame.values[kFramePointer]);
    }
    return found;
  };
  // The frame's own caller called the function the frame is in.
  for (std::uint64_t word = 0; word < kScanWords; ++word) {
    const std::uint64_t slot = stackPointer + word * 8;
    const std::optional<std::uint64_t> value = memory.readWord(slot);
    if (!value) {
      break;
    }
    const std::optional<Call> call = callBefore(*value, memory);
    if (!call || !call->direct) {
      continue;
    }
    const bool calledThisFunction =
        start ? call->target == *start
              : call->target <= address && address - call->target < kLargestFunction;
    if (calledThisFunction) {
      return caller(*value, slot + 8);
    }
  }
  // The frame-pointer chain, where the frame pointer lies on this stack and leads to a call.
  if (const std::optional<Linked> link = linked(frame, memory);
      link && callBefore(link->returnAddress, memory)) {
    CfiFrame found = caller(link->returnAddress, link->framePointer + 16);
    found.set(kFramePointer, link->savedFramePointer);
    return found;
  }
#else
  static_cast<void>(frame);
  static_cast<void>(memory);
#endif
  return std::nullopt;
}

}  // namespace talvenor::live
