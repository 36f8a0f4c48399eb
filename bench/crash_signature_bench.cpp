// What a crash's signature costs, on a report whose crashed thread has 256 frames: the
// C library's abort of a double free on top (seven frames the rules skip or keep as a
// prefix), then frames of C++ code with template arguments, argument lists, qualifiers and
// clones in their names, as the symbolizer gives them.
//
// BM_CaptureSignature is what a capture pays: the rules read from the shipped file (and
// the user's, when there is one) and the signature's text made, with every expression
// compiled as the frames first need it. BM_SignatureText is one more report by rules
// already read, as grouping stored reports pays; BM_SignatureSteps the same with what the
// rules did to each of the 256 frames. BM_ReadRules is the reading alone.
//
// Compare BM_CaptureSignature with a capture's own time: the `elapsedMilliseconds` of a
// report of `talvenor run` (about 10 ms here for a program of one thread), or
// capture_bench.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "talvenor/crash_signature.h"
#include "talvenor/report.h"

namespace {

using talvenor::TalvenorReport;

constexpr std::size_t kFrames = 256;

TalvenorReport::Frame frame(std::string name, std::int64_t image, std::uint64_t offset) {
  TalvenorReport::Frame frame;
  frame.address = 0x555500000000 + offset;
  frame.imageIndex = image;
  frame.offsetInImage = offset;
  frame.symbols.push_back({std::move(name), 16, std::string("/src/app/worker.cpp"), 42, false});
  return frame;
}

TalvenorReport reportOf256Frames() {
  TalvenorReport::Thread crashed;
  crashed.isCrashed = true;
  crashed.registers = {{"rip", 0x7f0000001000}, {"rsp", 0x7ffc00100000}};
  for (const char* name : {"__pthread_kill_implementation", "raise", "abort", "__libc_message",
                           "malloc_printerr", "_int_free", "__GI___libc_free"}) {
    crashed.frames.push_back(frame(name, 1, 0x1000 + crashed.frames.size() * 64));
  }
  const char* const kNames[] = {
      "app::Worker<std::vector<int, std::allocator<int> > >::run(int) const",
      "app::Queue::pop(std::chrono::duration<long, std::ratio<1l, 1000l> >) [clone .isra.0]",
      "void std::__invoke_impl<void, app::Task&>(std::__invoke_other, app::Task&)",
      "app::dispatch(app::Message const&)::{lambda(int)#1}::operator()(int) const",
      "app::Parser::parse_value(char const*, unsigned long) [clone .cold]",
      "std::_Function_handler<void (int), app::Handler>::_M_invoke(std::_Any_data const&, int&&)",
  };
  while (crashed.frames.size() < kFrames) {
    const std::size_t i = crashed.frames.size();
    crashed.frames.push_back(frame(kNames[i % std::size(kNames)], 0, 0x2000 + i * 64));
  }
  std::vector<TalvenorReport::Image> images(2);
  images[0].path = "/opt/app/bin/app";
  images[0].baseAddress = 0x555500000000;
  images[0].size = 0x100000;
  images[1].path = "/usr/lib/x86_64-linux-gnu/libc.so.6";
  images[1].baseAddress = 0x7f0000000000;
  images[1].size = 0x200000;
  TalvenorReport::Reason reason;
  reason.exceptionName = "EXC_CRASH";
  reason.signalName = "SIGABRT";
  TalvenorReport::Annotation message{"libc.so.6", "free(): double free detected in tcache 2",
                                     std::nullopt, std::nullopt, 0};
  TalvenorReport report(talvenor::UUID::random(), TalvenorReport::Timestamp{}, {}, reason,
                        std::move(images), {crashed}, {message}, std::nullopt, 1.0, std::nullopt);
  report.process = talvenor::ReportProcess{};
  report.process->signal = talvenor::ReportSignal{};
  report.process->signal->number = 6;
  report.process->signal->name = "SIGABRT";
  return report;
}

void BM_CaptureSignature(benchmark::State& state) {
  const TalvenorReport report = reportOf256Frames();
  for (auto _ : state) {
    const talvenor::SignatureRules rules = talvenor::SignatureRules::installed();
    benchmark::DoNotOptimize(talvenor::crashSignatureText(report, rules));
  }
  state.SetLabel(talvenor::crashSignatureText(report, talvenor::SignatureRules::installed()));
}
BENCHMARK(BM_CaptureSignature)->Unit(benchmark::kMicrosecond);

void BM_SignatureText(benchmark::State& state) {
  const TalvenorReport report = reportOf256Frames();
  const talvenor::SignatureRules rules = talvenor::SignatureRules::installed();
  for (auto _ : state) {
    benchmark::DoNotOptimize(talvenor::crashSignatureText(report, rules));
  }
}
BENCHMARK(BM_SignatureText)->Unit(benchmark::kMicrosecond);

// With what the rules did to every frame, as `show --signature-why` prints it.
void BM_SignatureSteps(benchmark::State& state) {
  const TalvenorReport report = reportOf256Frames();
  const talvenor::SignatureRules rules = talvenor::SignatureRules::installed();
  for (auto _ : state) {
    benchmark::DoNotOptimize(talvenor::crashSignature(report, rules));
  }
}
BENCHMARK(BM_SignatureSteps)->Unit(benchmark::kMicrosecond);

void BM_ReadRules(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(talvenor::SignatureRules::installed());
  }
}
BENCHMARK(BM_ReadRules)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
