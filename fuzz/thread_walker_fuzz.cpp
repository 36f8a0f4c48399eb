// The thread walker over a fuzzed task: a few threads with fuzzed registers, exception
// states, identifiers and names, and fuzzed stack memory in which frame records and
// asynchronous contexts can loop, point backwards or run off the map. Each result is
// held to a plain reading of the unwinding rules, and every thread right taken must be
// given back.
//
// Input, front to back (little-endian):
//   u8   limits: bits 0-2 pick the frame limit, bits 3-4 the thread limit, bit 5 makes
//        the thread list fail
//   u8   thread count, modulo 5
//   per thread: u8 parts (bit 0 state, 1 exception state, 2 identifier, 3 name), then
//        for each part present: fp, lr, sp, pc (u64 each) | far (u64), esr, exception
//        (u32 each) | identifier (u64) | name length (u8) and its bytes
//   the rest: stack memory, mapped at 0x10000

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "fuzz_task.h"
#include "talvenor/inspection/thread_walker.h"
#include "talvenor/mach/snapshot_task.h"
#include "talvenor/mach/task_provider.h"
#include "talvenor/utf8.h"

namespace {

using talvenor::ThreadSnapshot;
using talvenor::fuzz::require;
using talvenor::mach::SnapshotTask;

constexpr std::uint64_t kStackBase = 0x10000;
// Small limits reach every cut-off; 256 is what the extension runs with.
constexpr std::ptrdiff_t kFrameLimits[] = {0, 1, 2, 3, 16, 256, -1, 256};
constexpr std::ptrdiff_t kThreadLimits[] = {0, 1, 2, 256};

std::uint64_t strip(std::uint64_t pointer) {
  return pointer & 0x00007FFFFFFFFFFFULL;
}

struct Record {
  std::uint64_t caller = 0;
  std::uint64_t returnAddress = 0;
};

// The unwinding rules, read plainly, straight from the task's memory and threads.
class Expected {
 public:
  explicit Expected(SnapshotTask& task) : task_(task) {}

  std::vector<ThreadSnapshot> threads(std::ptrdiff_t frameLimit, std::ptrdiff_t threadLimit) {
    const auto count = task_.threadCount();
    if (!count) {
      return {};
    }
    const auto taken = std::min<std::size_t>(
        static_cast<std::size_t>(std::max<std::ptrdiff_t>(threadLimit, 0)), *count);
    std::vector<ThreadSnapshot> result;
    for (std::size_t thread = 0; thread < taken; ++thread) {
      result.push_back(
          snapshot(thread, static_cast<std::size_t>(std::max<std::ptrdiff_t>(frameLimit, 0))));
    }
    return result;
  }

 private:
  std::optional<std::uint64_t> word(std::uint64_t address) {
    std::array<std::byte, 8> bytes{};
    if (address == 0 || !task_.read(address, bytes)) {
      return std::nullopt;
    }
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < 8; ++i) {
      value |= std::to_integer<std::uint64_t>(bytes[i]) << (8 * i);
    }
    return value;
  }

  std::optional<Record> record(std::uint64_t address) {
    const auto caller = word(address);
    const auto returnAddress = address <= UINT64_MAX - 8 ? word(address + 8) : std::nullopt;
    if (!caller || !returnAddress) {
      return std::nullopt;
    }
    return Record{*caller, *returnAddress};
  }

  void asynchronousChain(std::uint64_t raw, std::size_t limit, std::vector<std::uint64_t>& walked) {
    std::uint64_t context = strip(raw);
    std::set<std::uint64_t> visited;
    std::size_t added = 0;
    while (context != 0) {
      if (raw % 8 != 0 || added >= limit || !visited.insert(context).second) {
        return;
      }
      const auto found = record(context);
      if (!found || strip(found->returnAddress) == 0) {
        return;
      }
      walked.push_back(strip(found->returnAddress) + 1);
      ++added;
      raw = found->caller;
      context = strip(raw);
    }
  }

  ThreadSnapshot snapshot(std::size_t thread, std::size_t limit) {
    ThreadSnapshot result;
    if (const auto state = task_.threadState(thread)) {
      const std::uint64_t pc = strip(state->pc);
      const std::uint64_t lr = strip(state->lr);
      const std::uint64_t fp = strip(state->fp);
      result.registers = {{"pc", pc}, {"lr", lr}, {"fp", fp}, {"sp", strip(state->sp)}};
      std::vector<std::uint64_t> walked;
      std::optional<std::uint64_t> firstReturn;
      if (fp != 0 && state->fp % 16 == 0 && limit > 0) {
        std::uint64_t current = fp;
        auto frame = record(current);
        if (frame) {
          firstReturn = strip(frame->returnAddress);
        }
        while (frame) {
          if (frame->caller >> 60 == 1) {
            if (const auto context = word(current - 8)) {
              asynchronousChain(*context, limit - walked.size(), walked);
            }
            break;
          }
          if (strip(frame->returnAddress) == 0) {
            break;
          }
          walked.push_back(strip(frame->returnAddress));
          const std::uint64_t next = strip(frame->caller);
          if (next <= current || frame->caller % 16 != 0 || walked.size() >= limit) {
            break;
          }
          current = next;
          frame = record(current);
        }
      }
      result.frames = {pc};
      if (lr != 0 && firstReturn != lr) {
        result.frames.push_back(lr);
        result.secondFrameIsLinkRegister = true;
      }
      result.frames.insert(result.frames.end(), walked.begin(), walked.end());
      if (result.frames.size() > limit) {
        result.frames.resize(limit);
        result.stackCut = true;  // the walk reads one frame more than there is room for
      }
    }
    if (const auto exception = task_.exceptionState(thread)) {
      result.registers["far"] = exception->far;
      result.registers["esr"] = exception->esr;
      result.registers["exception"] = exception->exception;
    }
    result.id = task_.threadId(thread).value_or(0);
    if (const auto name = task_.threadName(thread)) {
      // The kernel reports at most 63 bytes, and the name ends at its first zero byte.
      std::string_view text(*name);
      text = text.substr(0, std::min<std::size_t>(text.size(), 63));
      text = text.substr(0, text.find('\0'));
      if (!text.empty()) {
        result.name = talvenor::repairUtf8(text);
      }
    }
    return result;
  }

  SnapshotTask& task_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  talvenor::fuzz::InputReader input(talvenor::fuzz::bytesOf(data, size));
  const auto limits = input.take<std::uint8_t>();
  const std::ptrdiff_t frameLimit = kFrameLimits[limits & 0x7];
  const std::ptrdiff_t threadLimit = kThreadLimits[(limits >> 3) & 0x3];

  talvenor::fuzz::FuzzTask task;
  task.task->setThreadListFails((limits & 0x20) != 0);
  const std::size_t threadCount = input.take<std::uint8_t>() % 5;
  for (std::size_t i = 0; i < threadCount; ++i) {
    const auto parts = input.take<std::uint8_t>();
    SnapshotTask::Thread thread;
    if (parts & 0x1) {
      thread.state = talvenor::mach::ThreadRegisters{.fp = input.take<std::uint64_t>(),
                                                     .lr = input.take<std::uint64_t>(),
                                                     .sp = input.take<std::uint64_t>(),
                                                     .pc = input.take<std::uint64_t>()};
    }
    if (parts & 0x2) {
      thread.exceptionState =
          talvenor::mach::ExceptionState{.far = input.take<std::uint64_t>(),
                                         .esr = input.take<std::uint32_t>(),
                                         .exception = input.take<std::uint32_t>()};
    }
    if (parts & 0x4) {
      thread.id = input.take<std::uint64_t>();
    }
    if (parts & 0x8) {
      const auto name = input.bytes(input.take<std::uint8_t>());
      thread.name = std::string(reinterpret_cast<const char*>(name.data()), name.size());
    }
    task.task->addThread(std::move(thread));
  }
  const auto stack = input.rest();
  task.task->map(kStackBase, stack.data(), stack.size());

  const std::size_t rights = talvenor::mach::liveThreadRights();
  const auto threads = talvenor::ThreadWalker::threads(task.memory(), frameLimit, threadLimit);
  require(talvenor::mach::liveThreadRights() == rights, "thread rights were not released");
  require(threads == Expected(*task.task).threads(frameLimit, threadLimit),
          "the walk differs from the unwinding rules");
  return 0;
}
