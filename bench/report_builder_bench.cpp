// One whole build over a large snapshot task: 256 threads of 256 frame records each,
// every code address inside one hand-built executable image, with a symbolication
// service that answers one canned symbol per address at once. Besides the wall time per
// build, it reports the build's own measure of itself (elapsedMilliseconds).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "../tests/support/macho_builder.h"
#include "talvenor/inspection/report_builder.h"

namespace {

using talvenor::TalvenorReport;

constexpr std::size_t kThreads = 256;
constexpr std::size_t kFrames = 256;
// Frame records 64 bytes apart, as a stack of small frames would hold them.
constexpr std::uint64_t kFrameSpacing = 64;
constexpr std::uint64_t kStackSize = kFrames * kFrameSpacing;
constexpr std::uint64_t kStacks = 0x170000000;
constexpr std::uint64_t kCode = 0x100000000;
constexpr std::uint64_t kCodeSize = kThreads * 0x10000 + 0x10000;

void mapTask(talvenor::mach::SnapshotTask& task) {
  talvenor::test::MachOBuilder executable;
  executable.segment("__TEXT", kCode, kCodeSize);
  task.map(kCode, executable.build());
  for (std::size_t thread = 0; thread < kThreads; ++thread) {
    const std::uint64_t base = kStacks + thread * (kStackSize + 0x4000);
    std::vector<std::byte> stack(kStackSize);
    for (std::size_t frame = 0; frame < kFrames; ++frame) {
      const std::uint64_t caller = frame + 1 < kFrames ? base + (frame + 1) * kFrameSpacing : 0;
      const std::uint64_t returnAddress = kCode + thread * 0x10000 + 0x100 + frame * 4;
      std::memcpy(stack.data() + frame * kFrameSpacing, &caller, 8);
      std::memcpy(stack.data() + frame * kFrameSpacing + 8, &returnAddress, 8);
    }
    task.map(base, std::move(stack));
    task.addThread({.state = talvenor::mach::ThreadRegisters{.fp = base,
                                                             .lr = kCode + thread * 0x10000 + 0x80,
                                                             .sp = base,
                                                             .pc = kCode + 0x8000},
                    .exceptionState = talvenor::mach::ExceptionState{},
                    .id = thread + 1,
                    .name = "worker"});
  }
}

// One symbol per address, named after its function's slot in the image.
std::vector<std::vector<TalvenorReport::Symbol>> cannedSymbols(
    const std::vector<std::uint64_t>& addresses) {
  std::vector<std::vector<TalvenorReport::Symbol>> lists;
  lists.reserve(addresses.size());
  for (std::uint64_t address : addresses) {
    lists.push_back({{.name = "f" + std::to_string((address - kCode) >> 8),
                      .offset = address & 0xFF,
                      .file = std::nullopt,
                      .line = std::nullopt,
                      .isInline = false}});
  }
  return lists;
}

void BM_BuildReport(benchmark::State& state) {
  talvenor::test::MappedTask mapped;
  mapTask(*mapped.task);
  TalvenorReport::Reason reason;
  reason.exception = 1;
  reason.codes = {1, 0x10};
  reason.exceptionName = "EXC_BAD_ACCESS";
  const talvenor::TalvenorReportBuilder builder(
      mapped.memory(),
      {{"/Applications/Bench.app/Contents/MacOS/Bench", std::nullopt, kCode, kCodeSize}}, reason,
      cannedSymbols);

  double elapsedMilliseconds = 0;
  std::size_t frames = 0;
  for (auto _ : state) {
    TalvenorReport report = builder.build();
    elapsedMilliseconds += report.elapsedMilliseconds;
    frames = 0;
    for (const auto& thread : report.threads) {
      frames += thread.frames.size();
    }
    benchmark::DoNotOptimize(report);
  }
  if (frames != kThreads * kFrames) {
    state.SkipWithError("the build did not capture every frame");
  }
  state.counters["elapsedMilliseconds"] =
      benchmark::Counter(elapsedMilliseconds, benchmark::Counter::kAvgIterations);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(frames));
}
BENCHMARK(BM_BuildReport)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
