#include "crash_line.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <filesystem>

#include "hex_text.h"
#include "talvenor/foundation/terminal_text.h"

namespace talvenor::cli {
namespace {

// An empty executable name counts as absent; a path such as /usr/bin/demo then gives "demo".
std::string application(const TalvenorReport& report) {
  if (report.app.executable && !report.app.executable->empty()) {
    return terminalText(*report.app.executable);
  }
  if (report.process && report.process->executablePath) {
    return terminalText(std::filesystem::path(*report.process->executablePath).filename().native());
  }
  return "the program";
}

// "SIGSEGV (SEGV_MAPERR) at 0x10", or what the report names instead of a signal.
std::string reason(const TalvenorReport& report) {
  if (report.process && report.process->signal) {
    const ReportSignal& signal = *report.process->signal;
    std::string text = terminalText(signal.name);
    if (signal.codeName) {
      text += " (" + terminalText(*signal.codeName) + ")";
    }
    if (signal.address) {
      text += " at " + hexText(*signal.address);
    }
    return text;
  }
  return terminalText(report.reason.signalName.value_or(report.reason.exceptionName));
}

// " in crash_here (crasher.c:37)", " in libc.so.6 + 0x1234", or nothing.
std::string place(const TalvenorReport& report, const CrashSignature& signature) {
  const auto summary = summaryFrame(report, signature);
  if (!summary) {
    return "";
  }
  const TalvenorReport::Frame& frame = *summary->frame;
  if (summary->symbol != nullptr) {
    const TalvenorReport::Symbol& symbol = *summary->symbol;
    std::string text = " in " + terminalText(symbol.name);
    if (symbol.file) {
      text += " (" + terminalText(std::filesystem::path(*symbol.file).filename().native());
      if (symbol.line) {
        text += ":" + std::to_string(*symbol.line);
      }
      text += ")";
    }
    return text;
  }
  if (frame.imageIndex && frame.offsetInImage && *frame.imageIndex >= 0 &&
      static_cast<std::uint64_t>(*frame.imageIndex) < report.images.size()) {
    return " in " +
           terminalText(report.images[static_cast<std::size_t>(*frame.imageIndex)].name()) + " + " +
           hexText(*frame.offsetInImage);
  }
  return " at " + hexText(frame.address);
}

}  // namespace

std::optional<SummaryFrame> summaryFrame(const TalvenorReport& report,
                                         const CrashSignature& signature) {
  const auto crashed = std::find_if(report.threads.begin(), report.threads.end(),
                                    [](const TalvenorReport::Thread& t) { return t.isCrashed; });
  if (crashed == report.threads.end() || crashed->frames.empty()) {
    return std::nullopt;
  }
  // The signature's positions are checked against the report: rules and report are each
  // other's input, and neither may make a summary read past a frame.
  if (const auto& kept = signature.firstKept; kept && kept->frame < crashed->frames.size()) {
    const TalvenorReport::Frame& frame = crashed->frames[kept->frame];
    if (kept->symbol < frame.symbols.size()) {
      return SummaryFrame{&frame, &frame.symbols[kept->symbol]};
    }
    if (frame.symbols.empty()) {
      return SummaryFrame{&frame, nullptr};
    }
  }
  const TalvenorReport::Frame& innermost = crashed->frames.front();
  return SummaryFrame{&innermost, innermost.symbols.empty() ? nullptr : &innermost.symbols.front()};
}

std::string crashLine(const TalvenorReport& report, const SignatureRules& rules) {
  const CrashSignature signature = crashSignature(report, rules);
  const std::string see = "; see: talvenor show " + report.id.lowercaseString().substr(0, 8);
  // A live process without a signal was not crashing: its application asked for the report.
  if (report.process && !report.process->signal) {
    const std::vector<std::string> headline = report.headlineMessages();
    return application(report) +
           " reported: " + terminalText(headline.empty() ? "a fatal condition" : headline.front()) +
           place(report, signature) + see;
  }
  return application(report) + " crashed: " + reason(report) + place(report, signature) + see;
}

std::string crashLine(const TalvenorReport& report) {
  return crashLine(report, SignatureRules::installed());
}

}  // namespace talvenor::cli
