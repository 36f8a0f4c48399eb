// Crash signatures of frames with any names: each line of the input names one frame of the
// crashed thread (as text repaired into UTF-8, as every stored name is), the first line is
// also its annotation's message, and the signature is made by the rules that ship with the
// tool. Nothing may fail; the text is at most 255 bytes of UTF-8, the same whether made
// alone or with the steps, and there is a step for each name.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "talvenor/crash_signature.h"
#include "talvenor/report.h"
#include "talvenor/utf8.h"

#ifndef TALVENOR_FUZZ_SIGNATURE_RULES
#error "TALVENOR_FUZZ_SIGNATURE_RULES must name the rules file that ships with the tool"
#endif

namespace {

using talvenor::TalvenorReport;
using talvenor::fuzz::require;

constexpr std::size_t kMostFrames = 300;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const talvenor::SignatureRules rules =
      talvenor::SignatureRules::fromFiles({TALVENOR_FUZZ_SIGNATURE_RULES});
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  TalvenorReport::Thread crashed;
  crashed.isCrashed = true;
  crashed.registers = {{"rsp", 0x7ffc00100000}};
  std::size_t start = 0;
  while (start <= input.size() && crashed.frames.size() < kMostFrames) {
    const std::size_t end = std::min(input.find('\n', start), input.size());
    TalvenorReport::Frame frame;
    frame.address = 0x555500001000 + crashed.frames.size();
    frame.imageIndex = static_cast<std::int64_t>(crashed.frames.size() % 3) - 1;
    frame.symbols.push_back({talvenor::repairUtf8(input.substr(start, end - start)), 0,
                             std::nullopt, std::nullopt, false});
    crashed.frames.push_back(std::move(frame));
    start = end + 1;
  }
  std::vector<TalvenorReport::Image> images(1);
  images[0].path = "/opt/app";
  images[0].baseAddress = 0x555500000000;
  images[0].size = 0x10000;
  TalvenorReport::Reason reason;
  reason.signalName = "SIGABRT";
  TalvenorReport::Annotation annotation{"libc.so.6", crashed.frames.front().symbols.front().name,
                                        std::nullopt, std::nullopt, 0};
  const std::size_t frames = crashed.frames.size();
  const TalvenorReport report(talvenor::UUID(), TalvenorReport::Timestamp{}, {}, reason,
                              std::move(images), {std::move(crashed)}, {annotation}, std::nullopt,
                              0, std::nullopt);

  const talvenor::CrashSignature signature = talvenor::crashSignature(report, rules);
  require(signature.text.size() <= 255, "the signature is at most 255 bytes");
  require(talvenor::isValidUtf8(signature.text), "the signature is UTF-8");
  require(signature.text == talvenor::crashSignatureText(report, rules),
          "the text alone is the text with the steps");
  require(signature.steps.size() == frames, "a step for each name");
  return 0;
}
