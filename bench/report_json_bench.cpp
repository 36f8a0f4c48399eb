// Encoding and decoding of a large report: 256 threads of 256 frames, each frame with
// one symbol that has a file and a line, registers on every thread.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "talvenor/report_json.h"

namespace talvenor {
namespace {

using Report = TalvenorReport;

// Everything except the two kinds of random UUID and the creation time follows from the loop
// indexes, so the report has the same shape on every run: 256 * 256 = 65536 frames over 64 images.
Report largeReport() {
  constexpr int kThreads = 256;
  constexpr int kFrames = 256;
  std::vector<Report::Image> images;
  // The images adjoin without overlapping, since each is as long as the step between bases: image
  // 1 covers 0x180100000 up to 0x180200000, where image 2 starts.
  for (std::uint64_t i = 0; i < 64; ++i) {
    images.push_back({"/System/Library/Frameworks/Example" + std::to_string(i) +
                          ".framework/Versions/A/Example" + std::to_string(i),
                      UUID::random(), 0x180000000 + i * 0x100000, 0x100000});
  }
  std::vector<Report::Thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    Report::Thread thread;
    thread.index = t;
    thread.id = 0x1F000 + static_cast<std::uint64_t>(t);
    thread.name = "com.example.worker." + std::to_string(t);
    thread.isCrashed = t == 0;
    for (int f = 0; f < kFrames; ++f) {
      // Neighbouring frames fall in different images, and a thread goes round all 64 four times:
      // thread 1 has frame 0 in image 1 and frame 63 in image 0.
      const auto image = static_cast<std::uint64_t>((t + f) % 64);
      // The last frame's offset is 0x1000 + 255 * 0x40 = 0x4FC0, well inside the image's 0x100000
      // bytes, so address, imageIndex and offsetInImage agree.
      const std::uint64_t offset = 0x1000 + static_cast<std::uint64_t>(f) * 0x40;
      Report::Frame frame;
      frame.address = images[image].baseAddress + offset;
      frame.imageIndex = static_cast<std::int64_t>(image);
      frame.offsetInImage = offset;
      frame.symbols.push_back(
          {"ExampleModule.Worker.process(item:) -> Swift.Bool" + std::to_string(f),
           static_cast<std::uint64_t>(f * 4),
           "/Users/builder/src/Example/Sources/Worker" + std::to_string(f % 16) + ".swift", 100 + f,
           f % 7 == 0});
      thread.frames.push_back(std::move(frame));
    }
    // The value of far is above the signed 64-bit range and has no exact double, so it survives
    // only if handled as an unsigned integer.
    thread.registers = {{"esr", 0x92000006}, {"exception", 0},    {"far", 0xFFFFFFFFFFFFFFF0},
                        {"fp", 0x16F5FEF80}, {"lr", 0x18A2C4B8C}, {"pc", 0x18A2C4B90},
                        {"sp", 0x16F5FEF40}};
    threads.push_back(std::move(thread));
  }
  Report::Reason reason{1, {1, 0x10}, "EXC_BAD_ACCESS", "SIGSEGV", std::nullopt, std::nullopt};
  // The images can be moved only now, because the loop above reads their base addresses.
  return Report(
      UUID::random(), std::chrono::system_clock::now(),
      {"com.example.app", "1.2", "42", "Example", "Version 14.5 (Build 23F79)"}, reason,
      std::move(images), std::move(threads),
      {{"libswiftCore.dylib", "Fatal error: Index out of range", std::nullopt, std::nullopt, 0}},
      Report::Crumbs{"run-1", "Settings", {"opened /settings", "tapped save"}}, 31.25, 48u << 20);
}

// Built once, on the first call, so the benchmarks here work on one identical report; they call
// this before their timed loops.
const Report& sharedReport() {
  static const Report report = largeReport();
  return report;
}

void BM_EncodeLargeReport(benchmark::State& state) {
  const Report& report = sharedReport();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string document = encodeReport(report);
    bytes = document.size();
    benchmark::DoNotOptimize(document.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
  state.counters["document_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodeLargeReport)->Unit(benchmark::kMillisecond);

void BM_DecodeLargeReport(benchmark::State& state) {
  const std::string document = encodeReport(sharedReport());
  for (auto _ : state) {
    // The decoded report is destroyed within the iteration, so its release is timed too.
    auto report = decodeReport(document);
    if (!report) {
      // SkipWithError does not leave the loop by itself, hence the break.
      state.SkipWithError("the document did not decode");
      break;
    }
    benchmark::DoNotOptimize(report->threads.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(document.size()));
}
BENCHMARK(BM_DecodeLargeReport)->Unit(benchmark::kMillisecond);

// The same document with one number the parser cannot hold, in an unknown member at its
// start: the first parse fails there and the document is read a second time.
void BM_DecodeLargeReportWithABigNumber(benchmark::State& state) {
  // substr(1) drops the encoder's opening brace, which the prefix supplies again: {"a":1} becomes
  // {"big":1e400,"a":1}. This needs a document that starts with the brace and has at least one
  // member. A double ends near 1.8e308.
  const std::string document = "{\"big\":1e400," + encodeReport(sharedReport()).substr(1);
  for (auto _ : state) {
    auto report = decodeReport(document);
    if (!report) {
      state.SkipWithError("the document did not decode");
      break;
    }
    benchmark::DoNotOptimize(report->threads.data());
  }
  // The document's size counts once per iteration despite the second reading, so the rate compares
  // directly with BM_DecodeLargeReport.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(document.size()));
}
BENCHMARK(BM_DecodeLargeReportWithABigNumber)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace talvenor

BENCHMARK_MAIN();
