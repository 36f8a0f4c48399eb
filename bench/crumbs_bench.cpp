#include <benchmark/benchmark.h>

#include <string>

#include "talvenor/crumbs.h"
#include "talvenor/talvenor_crumbs.h"

namespace {

// One breadcrumb as an application notes it: a short line, and one long enough to be cut.
void BM_Append(benchmark::State& state) {
  const std::string line(static_cast<std::size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    talvenor_crumbs_append(line.c_str());
  }
}
BENCHMARK(BM_Append)->Arg(24)->Arg(200);
BENCHMARK(BM_Append)->Arg(24)->Threads(4);

void BM_Note(benchmark::State& state) {
  const std::string line(24, 'x');
  for (auto _ : state) {
    talvenor::TalvenorCrumbs::note(line);
  }
}
BENCHMARK(BM_Note);

void BM_Snapshot(benchmark::State& state) {
  for (int i = 0; i < 30; ++i) {
    talvenor_crumbs_append("a breadcrumb of a typical length");
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(talvenor::TalvenorCrumbs::snapshot());
  }
}
BENCHMARK(BM_Snapshot);

}  // namespace

BENCHMARK_MAIN();
