#include "report_text.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <vector>

#include "talvenor/foundation/terminal_text.h"

namespace talvenor::cli {
namespace {

std::string hex(std::uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%" PRIx64, value);
  return text;
}

std::string address(std::uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%016" PRIx64, value);
  return text;
}

std::string padded(std::string text, std::size_t width) {
  if (text.size() < width) {
    text.append(width - text.size(), ' ');
  }
  return text;
}

// The image a frame lies in, as its name, or "???".
std::string imageName(const TalvenorReport& report, const TalvenorReport::Frame& frame) {
  if (frame.imageIndex && *frame.imageIndex >= 0 &&
      static_cast<std::uint64_t>(*frame.imageIndex) < report.images.size()) {
    return terminalText(report.images[static_cast<std::size_t>(*frame.imageIndex)].name());
  }
  return "???";
}

std::string symbolText(const TalvenorReport::Symbol& symbol) {
  std::string text = terminalText(symbol.name) + " + " + std::to_string(symbol.offset);
  if (symbol.file) {
    // The file's name alone: the build's folders say nothing about the crash.
    text += " (" + terminalText(std::filesystem::path(*symbol.file).filename().string());
    if (symbol.line) {
      text += ":" + std::to_string(*symbol.line);
    }
    text += ")";
  }
  if (symbol.isInline) {
    text += " [inlined]";
  }
  return text;
}

void appendThread(std::string& out, const TalvenorReport& report,
                  const TalvenorReport::Thread& thread, std::size_t imageWidth) {
  out += "Thread " + std::to_string(thread.index);
  if (thread.isCrashed) {
    out += " Crashed";
  }
  out += ":";
  if (thread.name) {
    out += " \"" + terminalText(*thread.name) + "\"";
  }
  if (thread.queueName) {
    out += " queue \"" + terminalText(*thread.queueName) + "\"";
  }
  out += " (id " + std::to_string(thread.id) + ")\n";
  for (std::size_t index = 0; index < thread.frames.size(); ++index) {
    const TalvenorReport::Frame& frame = thread.frames[index];
    const std::string lead = padded(std::to_string(index), 4) +
                             padded(imageName(report, frame), imageWidth + 2) +
                             address(frame.address) + "  ";
    if (frame.symbols.empty()) {
      out += lead;
      if (frame.imageIndex && frame.offsetInImage) {
        out += imageName(report, frame) + " + " + std::to_string(*frame.offsetInImage);
      } else {
        out += "???";
      }
      out += "\n";
      continue;
    }
    // An inline chain: one line per symbol, innermost first, all at the frame's index.
    for (const TalvenorReport::Symbol& symbol : frame.symbols) {
      out += lead + symbolText(symbol) + "\n";
    }
  }
  out += "\n";
}

}  // namespace

std::string timestampText(TalvenorReport::Timestamp time) {
  using namespace std::chrono;
  const auto seconds = floor<std::chrono::seconds>(time);
  const auto day = floor<days>(seconds);
  const year_month_day date(day);
  const hh_mm_ss clock(seconds - day);
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()));
  return text;
}

std::string exceptionAndSignal(const TalvenorReport::Reason& reason) {
  std::string text = terminalText(reason.exceptionName);
  if (reason.signalName) {
    text += "/" + terminalText(*reason.signalName);
  }
  return text;
}

std::string listLine(const TalvenorReport& report) {
  const auto headline = report.headline();
  return report.id.string() + "  " + timestampText(report.capturedAt) + "  " +
         exceptionAndSignal(report.reason) + "  " + (headline ? terminalText(*headline) : "-") +
         "  " + (report.app.executable ? terminalText(*report.app.executable) : "-");
}

std::string reportText(const TalvenorReport& report) {
  std::string out;
  out += "Report " + report.id.string() + ", captured " + timestampText(report.capturedAt) + "\n";

  const TalvenorReport::App& app = report.app;
  out += "Application: " + (app.executable ? terminalText(*app.executable) : "unknown");
  if (app.bundleID) {
    out += " (" + terminalText(*app.bundleID);
    if (app.version) {
      out += " " + terminalText(*app.version);
    }
    if (app.build) {
      out += " build " + terminalText(*app.build);
    }
    out += ")";
  }
  out += "\nSystem: " + terminalText(app.osVersion) + "\n";

  const TalvenorReport::Reason& reason = report.reason;
  out += "Reason: " + exceptionAndSignal(reason);
  if (!reason.codes.empty()) {
    out += ", codes";
    for (std::uint64_t code : reason.codes) {
      out += " " + hex(code);
    }
  }
  out += "\n";
  if (const auto termination = reason.termination()) {
    out += "Termination: " + terminalText(termination->name()) + "\n";
  }
  if (reason.resourceLimit) {
    out += "Resource limit: " + terminalText(reason.resourceLimit->name()) + "\n";
  }

  out += "\nBreadcrumbs:";
  if (!report.crumbs) {
    out += " none\n";
  } else {
    const TalvenorReport::Crumbs& crumbs = *report.crumbs;
    out += " run " + (crumbs.runID ? terminalText(*crumbs.runID) : "-") + ", screen " +
           (crumbs.screen ? terminalText(*crumbs.screen) : "-") + "\n";
    for (const std::string& line : crumbs.lines) {
      out += "  " + terminalText(line) + "\n";
    }
  }

  out += "\nAnnotations:";
  if (report.annotations.empty()) {
    out += " none\n";
  } else {
    out += "\n";
    for (const TalvenorReport::Annotation& annotation : report.annotations) {
      out += "  " + terminalText(annotation.image) + ":\n";
      if (annotation.message) {
        out += "    message: " + terminalText(*annotation.message) + "\n";
      }
      if (annotation.message2) {
        out += "    message 2: " + terminalText(*annotation.message2) + "\n";
      }
      if (annotation.signature) {
        out += "    signature: " + terminalText(*annotation.signature) + "\n";
      }
      if (annotation.abortCause != 0) {
        out += "    abort cause: " + hex(annotation.abortCause) + "\n";
      }
    }
  }
  out += "\n";

  std::size_t imageWidth = 3;
  for (const TalvenorReport::Image& image : report.images) {
    imageWidth = std::max(imageWidth, terminalText(image.name()).size());
  }
  // The first crashed thread leads; the rest keep the report's order.
  std::vector<const TalvenorReport::Thread*> order;
  for (const TalvenorReport::Thread& thread : report.threads) {
    order.push_back(&thread);
  }
  const auto firstCrashed =
      std::find_if(order.begin(), order.end(),
                   [](const TalvenorReport::Thread* thread) { return thread->isCrashed; });
  if (firstCrashed != order.end()) {
    std::rotate(order.begin(), firstCrashed, firstCrashed + 1);
  }
  for (const TalvenorReport::Thread* thread : order) {
    appendThread(out, report, *thread, imageWidth);
  }

  if (const auto crashed = report.crashedThread(); crashed && !crashed->registers.empty()) {
    out += "Registers of thread " + std::to_string(crashed->index) + ":\n ";
    for (const auto& [name, value] : crashed->registers) {
      out += " " + terminalText(name) + " " + hex(value);
    }
    out += "\n\n";
  }

  out += "Images:\n";
  for (std::size_t index = 0; index < report.images.size(); ++index) {
    const TalvenorReport::Image& image = report.images[index];
    out += "  " + padded(std::to_string(index), 4) + address(image.baseAddress) + " size " +
           padded(hex(image.size), 10) + "  " +
           (image.uuid ? image.uuid->string() : std::string("no UUID")) + "  " +
           terminalText(image.path) + "\n";
  }
  char elapsed[64];
  std::snprintf(elapsed, sizeof elapsed, "%.2f", report.elapsedMilliseconds);
  out += "\nCaptured in " + std::string(elapsed) + " ms";
  if (report.memoryFootprintBytes) {
    out += ", footprint " + std::to_string(*report.memoryFootprintBytes >> 10) + " KB";
  }
  out += "\n";
  return out;
}

}  // namespace talvenor::cli
