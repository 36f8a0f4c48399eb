#include "talvenor/inspection/thread_walker.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "talvenor/inspection/thread_identity.h"

namespace talvenor {

bool ThreadSnapshot::faulted() const {
  const auto found = registers.find("exception");
  return found != registers.end() && found->second != 0;
}

namespace ThreadWalker {
namespace {

// Frame records, asynchronous contexts and the kernel's structures are
// little-endian, and are decoded here as native integers.
static_assert(std::endian::native == std::endian::little);

// The 16 bytes at a frame pointer, and the first 16 bytes of an asynchronous
// context, which has the same shape (parent context, resume address).
struct FrameRecord {
  std::uint64_t callerFrame;
  std::uint64_t returnAddress;
};
static_assert(sizeof(FrameRecord) == 16);

// A saved frame pointer whose top four bits are 0001 marks an asynchronous frame;
// its context's address sits just below the frame record.
bool isAsynchronousFrame(std::uint64_t rawFramePointer) {
  return (rawFramePointer >> 60) == 1;
}

template <typename T>
T field(const void* base, std::size_t offset) {
  T value;
  std::memcpy(&value, static_cast<const std::byte*>(base) + offset, sizeof value);
  return value;
}

// The contexts an asynchronous chain has passed, so that a chain that loops back
// ends. Open addressing over one vector, reused from thread to thread, so that a
// long chain costs no allocation per context. Addresses are never 0, which marks
// an empty slot.
class VisitedSet {
 public:
  void clear() {
    std::fill(slots_.begin(), slots_.end(), 0);
    size_ = 0;
  }

  // False when the address was already there.
  bool insert(std::uint64_t address) {
    if ((size_ + 1) * 2 > slots_.size()) {
      grow();
    }
    if (!place(slots_, address)) {
      return false;
    }
    ++size_;
    return true;
  }

 private:
  static bool place(std::vector<std::uint64_t>& slots, std::uint64_t address) {
    const std::size_t mask = slots.size() - 1;
    std::size_t index = static_cast<std::size_t>((address * 0x9E3779B97F4A7C15ULL) >> 32) & mask;
    while (slots[index] != 0) {
      if (slots[index] == address) {
        return false;
      }
      index = (index + 1) & mask;
    }
    slots[index] = address;
    return true;
  }

  void grow() {
    std::vector<std::uint64_t> larger(std::max<std::size_t>(slots_.size() * 2, 64), 0);
    for (const std::uint64_t address : slots_) {
      if (address != 0) {
        place(larger, address);
      }
    }
    slots_ = std::move(larger);
  }

  std::vector<std::uint64_t> slots_;
  std::size_t size_ = 0;
};

// Appends resume addresses (plus one) of the asynchronous chain that starts at the
// raw context value, at most `limit` of them.
void appendAsynchronousChain(const TaskMemory& memory, std::uint64_t rawContext, std::size_t limit,
                             VisitedSet& visited, std::vector<std::uint64_t>& frames) {
  std::uint64_t context = strip(rawContext);
  if (context == 0) {
    return;
  }
  visited.clear();
  std::size_t added = 0;
  for (;;) {
    if (rawContext % 8 != 0 || added >= limit || !visited.insert(context)) {
      return;
    }
    const auto record = memory.read<FrameRecord>(context);
    if (!record) {
      return;
    }
    const std::uint64_t resume = strip(record->returnAddress);
    if (resume == 0) {
      return;
    }
    // Resume addresses are the first instruction of the continuation; plus one puts
    // them inside it, as a return address would be.
    frames.push_back(resume + 1);
    ++added;
    rawContext = record->callerFrame;
    context = strip(rawContext);
    if (context == 0) {
      return;
    }
  }
}

// Appends at most `limit` return addresses walked from the frame pointer, and
// returns the first frame record's return address when that record was read.
std::optional<std::uint64_t> walkFrameRecords(const TaskMemory& memory,
                                              std::uint64_t rawFramePointer, std::size_t limit,
                                              VisitedSet& visited,
                                              std::vector<std::uint64_t>& frames) {
  std::uint64_t current = strip(rawFramePointer);
  if (current == 0 || rawFramePointer % 16 != 0 || limit == 0) {
    return std::nullopt;
  }
  auto record = memory.read<FrameRecord>(current);
  if (!record) {
    return std::nullopt;
  }
  const std::uint64_t firstReturn = strip(record->returnAddress);
  std::size_t walked = 0;
  for (;;) {
    if (isAsynchronousFrame(record->callerFrame)) {
      // current is a non-zero multiple of 16, so current - 8 does not wrap.
      if (const auto context = memory.read<std::uint64_t>(current - 8)) {
        appendAsynchronousChain(memory, *context, limit - walked, visited, frames);
      }
      break;
    }
    const std::uint64_t returnAddress = strip(record->returnAddress);
    if (returnAddress == 0) {
      break;
    }
    frames.push_back(returnAddress);
    ++walked;
    // A chain that does not strictly climb the stack is corrupt or loops.
    const std::uint64_t next = strip(record->callerFrame);
    if (next <= current || record->callerFrame % 16 != 0) {
      break;
    }
    current = next;
    if (walked >= limit) {
      break;
    }
    record = memory.read<FrameRecord>(current);
    if (!record) {
      break;
    }
  }
  return firstReturn;
}

ThreadSnapshot snapshot(const TaskMemory& memory, mach::thread_act_t thread, std::size_t frameLimit,
                        std::optional<UnwoundFrames> unwound, VisitedSet& visited) {
  ThreadSnapshot result;

  std::array<mach::natural_t, mach::ARM_THREAD_STATE64_COUNT> state{};
  mach::mach_msg_type_number_t count = mach::ARM_THREAD_STATE64_COUNT;
  if (mach::thread_get_state(thread, mach::ARM_THREAD_STATE64, state.data(), &count) ==
      mach::KERN_SUCCESS) {
    const auto rawFramePointer = field<std::uint64_t>(state.data(), mach::layout::kThreadStateFp);
    const std::uint64_t pc =
        strip(field<std::uint64_t>(state.data(), mach::layout::kThreadStatePc));
    const std::uint64_t lr =
        strip(field<std::uint64_t>(state.data(), mach::layout::kThreadStateLr));
    const std::uint64_t sp =
        strip(field<std::uint64_t>(state.data(), mach::layout::kThreadStateSp));
    result.registers.emplace("pc", pc);
    result.registers.emplace("lr", lr);
    result.registers.emplace("fp", strip(rawFramePointer));
    result.registers.emplace("sp", sp);

    if (!unwound) {
      // [pc, lr, walked...]; the lr slot is dropped below when the first frame
      // record already returns to it.
      auto& frames = result.frames;
      frames.reserve(std::min<std::size_t>(frameLimit, defaultFrameLimit) + 2);
      frames.push_back(pc);
      frames.push_back(lr);
      const auto firstReturn =
          walkFrameRecords(memory, rawFramePointer, frameLimit, visited, frames);
      if (lr != 0 && (!firstReturn || *firstReturn != lr)) {
        result.secondFrameIsLinkRegister = true;
      } else {
        frames.erase(frames.begin() + 1);
      }
    }
  }
  if (unwound) {
    result.frames = std::move(unwound->frames);
    result.stackCut = unwound->cut;
  }
  // The walk reads up to `frameLimit` records past the program counter, one more than
  // there is room for: a frame dropped here is one the limit left below.
  if (result.frames.size() > frameLimit) {
    result.frames.resize(frameLimit);
    result.stackCut = true;
  }

  std::array<mach::natural_t, mach::ARM_EXCEPTION_STATE64_COUNT> exception{};
  count = mach::ARM_EXCEPTION_STATE64_COUNT;
  if (mach::thread_get_state(thread, mach::ARM_EXCEPTION_STATE64, exception.data(), &count) ==
      mach::KERN_SUCCESS) {
    result.registers.emplace(
        "far", field<std::uint64_t>(exception.data(), mach::layout::kExceptionStateFar));
    result.registers.emplace(
        "esr", field<std::uint32_t>(exception.data(), mach::layout::kExceptionStateEsr));
    result.registers.emplace(
        "exception",
        field<std::uint32_t>(exception.data(), mach::layout::kExceptionStateException));
  }

  const ThreadIdentity identity = threadIdentity(thread);
  result.id = identity.id.value_or(0);
  result.name = identity.name;
  return result;
}

std::size_t nonNegative(std::ptrdiff_t limit) {
  return limit < 0 ? 0 : static_cast<std::size_t>(limit);
}

// Releases every thread right of a task_threads answer, and the array, however the
// enumeration is left.
class ThreadListRelease {
 public:
  ThreadListRelease(mach::thread_act_array_t list, mach::mach_msg_type_number_t count)
      : list_(list), count_(count) {}
  ~ThreadListRelease() {
    for (mach::mach_msg_type_number_t index = 0; index < count_; ++index) {
      mach::mach_port_deallocate(mach::mach_task_self_, list_[index]);
    }
    mach::vm_deallocate(mach::mach_task_self_,
                        static_cast<mach::vm_address_t>(reinterpret_cast<std::uintptr_t>(list_)),
                        static_cast<mach::vm_size_t>(count_) * sizeof(mach::thread_act_t));
  }
  ThreadListRelease(const ThreadListRelease&) = delete;
  ThreadListRelease& operator=(const ThreadListRelease&) = delete;

 private:
  mach::thread_act_array_t list_;
  mach::mach_msg_type_number_t count_;
};

}  // namespace

std::vector<ThreadSnapshot> threads(const TaskMemory& of, std::ptrdiff_t frameLimit,
                                    std::ptrdiff_t threadLimit, const UnwoundStack& unwound) {
  mach::thread_act_array_t list = nullptr;
  mach::mach_msg_type_number_t count = 0;
  if (mach::task_threads(of.task(), &list, &count) != mach::KERN_SUCCESS || list == nullptr) {
    return {};
  }
  const ThreadListRelease release(list, count);

  const std::size_t taken = std::min<std::size_t>(nonNegative(threadLimit), count);
  const std::size_t frames = nonNegative(frameLimit);
  std::vector<ThreadSnapshot> result;
  result.reserve(taken);
  VisitedSet visited;
  for (std::size_t index = 0; index < taken; ++index) {
    std::optional<UnwoundFrames> stack;
    if (unwound) {
      stack = unwound(index, frames);
    }
    result.push_back(snapshot(of, list[index], frames, std::move(stack), visited));
  }
  return result;
}

}  // namespace ThreadWalker
}  // namespace talvenor
