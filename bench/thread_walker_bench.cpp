// Walking every thread of a large snapshot task: 256 threads of 256 frame records
// each, laid out on per-thread stacks, at the builder's default limits.

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "talvenor/inspection/thread_walker.h"
#include "talvenor/mach/snapshot_task.h"
#include "talvenor/mach/task_provider.h"

namespace {

using talvenor::mach::SnapshotTask;

constexpr std::size_t kThreads = 256;
constexpr std::size_t kFrames = 256;
// Frame records 64 bytes apart, as a stack of small frames would hold them.
constexpr std::uint64_t kFrameSpacing = 64;
constexpr std::uint64_t kStackSize = kFrames * kFrameSpacing;
constexpr std::uint64_t kStacks = 0x170000000;
constexpr std::uint64_t kCode = 0x100004000;

std::shared_ptr<SnapshotTask> makeTask() {
  auto task = std::make_shared<SnapshotTask>();
  for (std::size_t thread = 0; thread < kThreads; ++thread) {
    // A stack is 256 * 64 = 0x4000 bytes, followed by an equal unmapped gap, so thread 1 starts at
    // 0x170008000 and no two mappings touch.
    const std::uint64_t base = kStacks + thread * (kStackSize + 0x4000);
    std::vector<std::byte> stack(kStackSize);
    for (std::size_t frame = 0; frame < kFrames; ++frame) {
      // Each record links to the one 64 bytes higher; the last stores 0, ending the chain inside
      // the mapped stack.
      const std::uint64_t caller = frame + 1 < kFrames ? base + (frame + 1) * kFrameSpacing : 0;
      // A thread's 256 return addresses, 4 bytes apart, span 0x400 bytes, well inside its 0x10000
      // step, so threads share none.
      const std::uint64_t returnAddress = kCode + thread * 0x10000 + frame * 4;
      std::memcpy(stack.data() + frame * kFrameSpacing, &caller, 8);
      std::memcpy(stack.data() + frame * kFrameSpacing + 8, &returnAddress, 8);
    }
    task->map(base, std::move(stack));
    task->addThread(
        {.state =
             talvenor::mach::ThreadRegisters{
                 .fp = base, .lr = kCode + thread * 0x10000, .sp = base, .pc = kCode + 0x8000},
         .exceptionState = talvenor::mach::ExceptionState{},
         .id = thread + 1,
         .name = "worker"});
  }
  return task;
}

void BM_WalkThreads(benchmark::State& state) {
  talvenor::mach::ScopedTaskPort port(makeTask());
  const talvenor::TaskMemory memory(port.port());
  std::size_t frames = 0;
  for (auto _ : state) {
    auto threads =
        talvenor::ThreadWalker::threads(memory, talvenor::ThreadWalker::defaultFrameLimit,
                                        talvenor::ThreadWalker::defaultThreadLimit);
    // Reset on each pass, so the value left after the loop is one walk's count, not a running sum.
    frames = 0;
    for (const auto& thread : threads) {
      frames += thread.frames.size();
    }
    benchmark::DoNotOptimize(threads);
  }
  // A full walk gives 256 * 256 = 65,536 frames; any other count is reported as an error, since
  // its timing would measure different work.
  if (frames != kThreads * kFrames) {
    state.SkipWithError("the walk did not reach every frame");
  }
  // Items are frames, so the reported rate is frames walked per second.
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(frames));
}
BENCHMARK(BM_WalkThreads)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
