#include "report_text.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <vector>

#include "crash_line.h"
#include "hex_text.h"
#include "process_text.h"
#include "register_text.h"
#include "talvenor/foundation/terminal_text.h"

namespace talvenor::cli {
namespace {

// Sixteen digits whatever the value, so the columns after an address line up. With "0x" and the
// terminator that takes 19 of the 24 bytes.
std::string address(std::uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%016" PRIx64, value);
  return text;
}

// Counts bytes, where paddedColumns counts characters. A text already as long as the width comes
// back whole, never cut.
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

// " (main.c:12)", or nothing when the symbol has no file. The file's name alone: the
// build's folders say nothing about the crash.
std::string fileAndLine(const TalvenorReport::Symbol& symbol) {
  if (!symbol.file) {
    return "";
  }
  std::string text = " (" + terminalText(std::filesystem::path(*symbol.file).filename().string());
  // The line number is optional by itself; without it the text is " (main.c)".
  if (symbol.line) {
    text += ":" + std::to_string(*symbol.line);
  }
  return text + ")";
}

// "name + offset (file:line)", then " in " and the image when one is given.
std::string symbolText(const TalvenorReport::Symbol& symbol, const std::string& image = "") {
  std::string text =
      terminalText(symbol.name) + " + " + std::to_string(symbol.offset) + fileAndLine(symbol);
  // appendThread passes no image, since its lines already show one in their own column; headerText
  // passes it for the top frame.
  if (!image.empty()) {
    text += " in " + image;
  }
  // The mark comes last, after the image: "f + 8 (a.c:3) in app [inlined]".
  if (symbol.isInline) {
    text += " [inlined]";
  }
  return text;
}

// "0 \"main\" queue \"q\" (id 7939)": how a thread is named in the header and above its
// frames.
std::string threadTitle(const TalvenorReport::Thread& thread) {
  // Name and queue are each left out when absent, so the shortest title is "0 (id 7939)".
  std::string text = std::to_string(thread.index);
  if (thread.name) {
    text += " \"" + terminalText(*thread.name) + "\"";
  }
  if (thread.queueName) {
    text += " queue \"" + terminalText(*thread.queueName) + "\"";
  }
  return text + " (id " + std::to_string(thread.id) + ")";
}

// A frame without symbols: its image and offset, else `unknown`.
std::string unsymbolicatedFrame(const TalvenorReport& report, const TalvenorReport::Frame& frame,
                                const std::string& unknown) {
  if (frame.imageIndex && frame.offsetInImage) {
    return imageName(report, frame) + " + " + hexText(*frame.offsetInImage);
  }
  return unknown;
}

// Writes one thread with a blank line after it. imageWidth is the widest image name in the whole
// report, so frames line up across threads and not just within one.
void appendThread(std::string& out, const TalvenorReport& report,
                  const TalvenorReport::Thread& thread, std::size_t imageWidth) {
  out += (thread.isCrashed ? "Crashed thread " : "Thread ") + threadTitle(thread) + ":\n";
  for (std::size_t index = 0; index < thread.frames.size(); ++index) {
    const TalvenorReport::Frame& frame = thread.frames[index];
    // Index, image and address are the same for each symbol of a frame, so they are built once.
    // With an image width of 3, frame 1 starts "1   app  0x0000000000401136  ".
    const std::string lead = padded(std::to_string(index), 4) +
                             padded(imageName(report, frame), imageWidth + 2) +
                             address(frame.address) + "  ";
    if (frame.symbols.empty()) {
      out += lead + unsymbolicatedFrame(report, frame, "???") + "\n";
      continue;
    }
    // An inline chain: one line per symbol, innermost first, all at the frame's index.
    for (const TalvenorReport::Symbol& symbol : frame.symbols) {
      out += lead + symbolText(symbol) + "\n";
    }
  }
  // The number is how many frames the report kept, not how deep the stack really was.
  if (thread.stackCut) {
    out += "\u2026 stack cut at " + std::to_string(thread.frames.size()) + " frames\n";
  }
  out += "\n";
}

// When several threads are marked, the first in the report's order wins. The result points into
// report.threads, and reportText relies on that to recognise the same thread by its address.
const TalvenorReport::Thread* firstCrashedThread(const TalvenorReport& report) {
  const auto found =
      std::find_if(report.threads.begin(), report.threads.end(),
                   [](const TalvenorReport::Thread& thread) { return thread.isCrashed; });
  return found == report.threads.end() ? nullptr : &*found;
}

// Labelled lines with their values lined up: "Reason:       SIGSEGV".
class Rows {
 public:
  void add(const std::string& label, const std::string& value) {
    rows_.emplace_back(label + ":", value);
  }
  // A row that goes on with the one above it, without a label of its own.
  void addMore(const std::string& value) { rows_.emplace_back("", value); }
  // One row per text, the label on the first (a headline's message and second message).
  // Each value's lines a row of their own (a sanitizer's whole report is many lines).
  void addLines(const std::string& label, const std::vector<std::string>& values) {
    bool first = true;
    for (const std::string& value : values) {
      std::string_view rest = value;
      while (!rest.empty()) {
        const std::size_t end = std::min(rest.find('\n'), rest.size());
        const std::string line = terminalText(rest.substr(0, end));
        if (first) {
          add(label, line);
          first = false;
        } else {
          rows_.emplace_back("", line);
        }
        rest.remove_prefix(std::min(end + 1, rest.size()));
      }
    }
  }
  std::string text() const {
    std::size_t width = 0;
    for (const auto& row : rows_) {
      width = std::max(width, row.first.size());
    }
    std::string out;
    for (const auto& [label, value] : rows_) {
      out += padded(label, width + 1) + value + "\n";
    }
    return out;
  }

 private:
  std::vector<std::pair<std::string, std::string>> rows_;
};

std::string reasonText(const TalvenorReport::Reason& reason) {
  std::string text = exceptionAndSignal(reason);
  if (!reason.codes.empty()) {
    text += ", codes";
    for (std::uint64_t code : reason.codes) {
      text += " " + hexText(code);
    }
  }
  return text;
}

// Version and build appear only inside the brackets that the bundle id opens, as in "tool
// (com.example.tool 1.2 build 7)". Without a bundle id they are left out.
std::string applicationText(const TalvenorReport::App& app) {
  std::string text = app.executable ? terminalText(*app.executable) : "unknown";
  if (app.bundleID) {
    text += " (" + terminalText(*app.bundleID);
    if (app.version) {
      text += " " + terminalText(*app.version);
    }
    if (app.build) {
      text += " build " + terminalText(*app.build);
    }
    text += ")";
  }
  return text;
}

// What a reader looks at first: what happened, in which thread and where, which crash it
// is, in which process and application. Each fact is one labelled row; a new fact is one
// more row. Where the report knows the signal that ended the process, it stands in for the
// reason, which only repeats it in another platform's terms. The top frame is the one the
// signature starts with, past the frames that only delivered the crash; the thread's own
// listing below starts at its innermost frame.
std::string headerText(const TalvenorReport& report, const CrashSignature& signature) {
  Rows rows;
  const TalvenorReport::Reason& reason = report.reason;
  const auto& process = report.process;
  if (process && process->signal) {
    rows.add("Signal", signalText(*process->signal));
  } else {
    rows.add("Reason", reasonText(reason));
  }
  if (const auto termination = reason.termination()) {
    rows.add("Termination", terminalText(termination->name()));
  }
  if (reason.resourceLimit) {
    rows.add("Resource limit", terminalText(reason.resourceLimit->name()));
  }
  const TalvenorReport::Thread* crashed = firstCrashedThread(report);
  rows.add("Crashed thread", crashed != nullptr ? threadTitle(*crashed) : "none marked");
  if (const auto summary = summaryFrame(report, signature)) {
    const TalvenorReport::Frame& frame = *summary->frame;
    rows.add("Top frame",
             summary->symbol != nullptr
                 ? symbolText(*summary->symbol,
                              frame.imageIndex ? imageName(report, frame) : std::string())
                 : unsymbolicatedFrame(report, frame, address(frame.address)));
  }
  rows.addLines("Headline", report.headlineMessages());
  if (!signature.text.empty()) {
    rows.add("Signature", terminalText(signature.text));
  }
  // The rules may have changed since the capture wrote its own.
  if (report.signature && *report.signature != signature.text) {
    const std::string captured = "(at capture: " + terminalText(*report.signature) + ")";
    if (signature.text.empty()) {
      rows.add("Signature", captured);
    } else {
      rows.addMore(captured);
    }
  }
  if (process) {
    rows.add("Process", processText(*process));
    if (process->commandLine) {
      rows.add("Command line", commandLineText(*process->commandLine));
    }
    if (process->executablePath) {
      rows.add("Executable", terminalText(*process->executablePath));
    }
  }
  rows.add("Application", applicationText(report.app));
  if (!report.app.osVersion.empty()) {
    rows.add("System", terminalText(report.app.osVersion));
  }
  return "Report " + report.id.lowercaseString() + ", captured " +
         timestampText(report.capturedAt) + "\n" + rows.text();
}

// The width a terminal gives the text, counting each character as one column: the
// text's characters, which terminalText leaves as well-formed UTF-8.
std::size_t columns(const std::string& text) {
  // Bytes of the form 10xxxxxx continue a character and are not counted, so the three bytes of "…"
  // count 1.
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

// Padding by characters keeps the list's columns straight for names outside ASCII: "é" padded to 4
// gets three spaces, where padded would add two.
std::string paddedColumns(std::string text, std::size_t width) {
  const std::size_t used = columns(text);
  if (used < width) {
    text.append(width - used, ' ');
  }
  return text;
}

// The last column of a report's list line: its headline, else where the crash is placed.
std::string listSummary(const TalvenorReport& report, const CrashSignature& signature) {
  if (const std::vector<std::string> messages = report.headlineMessages(); !messages.empty()) {
    std::string text = terminalText(messages.front());
    for (std::size_t i = 1; i < messages.size(); ++i) {
      text += "  " + terminalText(messages[i]);  // one line per report
    }
    return text;
  }
  const auto summary = summaryFrame(report, signature);
  if (!summary) {
    return "-";
  }
  if (summary->symbol == nullptr) {
    return "at " + unsymbolicatedFrame(report, *summary->frame, hexText(summary->frame->address));
  }
  return "at " + terminalText(summary->symbol->name) + fileAndLine(*summary->symbol);
}

// What the rules did to a frame, as --signature-why says it.
std::string actionText(const SignatureStep& step) {
  const std::string rule = step.rule.empty() ? "" : ", by rule: " + terminalText(step.rule);
  switch (step.action) {
    case SignatureStep::Action::kept:
      return "kept";
    case SignatureStep::Action::skipped:
      return "skipped" + rule;
    case SignatureStep::Action::prefix:
      return "prefix, joined to the next frame" + rule;
    case SignatureStep::Action::beyond:
      return "beyond the signature's last frame";
  }
  return "";
}

}  // namespace

std::string timestampText(TalvenorReport::Timestamp time) {
  using namespace std::chrono;
  // Rounds down, not towards zero, so times before 1970 work too. Half a second before the epoch
  // becomes second -1, which falls on the day before at 23:59:59; truncation would have given
  // 1970-01-01T00:00:00Z.
  const auto seconds = floor<std::chrono::seconds>(time);
  const auto day = floor<days>(seconds);
  const year_month_day date(day);
  // Since the day was also rounded down, the remainder lies between zero and one second short of
  // 24 hours, and no field comes out negative.
  const hh_mm_ss clock(seconds - day);
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()));
  return text;
}

// Joins the two names with a slash, as in "EXC_BAD_ACCESS/SIGSEGV"; without a signal name the
// exception name stands alone.
std::string exceptionAndSignal(const TalvenorReport::Reason& reason) {
  std::string text = terminalText(reason.exceptionName);
  if (reason.signalName) {
    text += "/" + terminalText(*reason.signalName);
  }
  return text;
}

ListLine listLine(const TalvenorReport& report, const SignatureRules& rules) {
  const auto& app = report.app;
  const auto& application = app.bundleID ? app.bundleID : app.executable;
  const auto& reason = report.reason;
  const auto& process = report.process;
  return ListLine{report.capturedAt, report.id, application ? terminalText(*application) : "-",
                  process && process->signal     ? terminalText(process->signal->name)
                  : reason.signalName            ? terminalText(*reason.signalName)
                  : reason.exceptionName.empty() ? "-"
                                                 : terminalText(reason.exceptionName),
                  listSummary(report, crashSignature(report, rules))};
}

std::string listText(const std::vector<ListLine>& lines,
                     const std::vector<std::optional<std::string>>& submission) {
  // Columns wider than this are left ragged rather than pushing every line right.
  constexpr std::size_t kWidestPadding = 40;
  std::size_t applicationWidth = 0;
  std::size_t signalWidth = 0;
  for (const ListLine& line : lines) {
    applicationWidth =
        std::max(applicationWidth, std::min(columns(line.application), kWidestPadding));
    signalWidth = std::max(signalWidth, std::min(columns(line.signal), kWidestPadding));
  }
  std::string out;
  for (std::size_t index = 0; index < lines.size(); ++index) {
    const ListLine& line = lines[index];
    out +=
        timestampText(line.capturedAt) + "  " + line.id.lowercaseString().substr(0, 8) + "  " +
        paddedColumns(line.application, applicationWidth) + "  " +
        paddedColumns(line.signal, signalWidth) + "  " + line.summary +
        (index < submission.size() && submission[index] ? "  [" + *submission[index] + "]" : "") +
        "\n";
  }
  return out;
}

std::string listText(const std::vector<TalvenorReport>& reports, const SignatureRules& rules,
                     const std::vector<std::optional<std::string>>& submission) {
  std::vector<ListLine> lines;
  lines.reserve(reports.size());
  for (const TalvenorReport& report : reports) {
    lines.push_back(listLine(report, rules));
  }
  return listText(lines, submission);
}

std::string reportText(const TalvenorReport& report, const SignatureRules& rules) {
  std::string out = headerText(report, crashSignature(report, rules));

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
        out += "    abort cause: " + hexText(annotation.abortCause) + "\n";
      }
    }
  }
  out += "\n";

  std::size_t imageWidth = 3;
  for (const TalvenorReport::Image& image : report.images) {
    imageWidth = std::max(imageWidth, terminalText(image.name()).size());
  }
  // The thread limit leaves out threads past it; the process record counted them all.
  if (report.process && report.process->threadCount &&
      *report.process->threadCount > report.threads.size()) {
    out += std::to_string(report.threads.size()) + " of " +
           std::to_string(*report.process->threadCount) + " threads shown\n\n";
  }
  // The crashed thread leads; the rest keep the report's order.
  const TalvenorReport::Thread* crashed = firstCrashedThread(report);
  if (crashed != nullptr) {
    appendThread(out, report, *crashed, imageWidth);
  }
  for (const TalvenorReport::Thread& thread : report.threads) {
    if (&thread != crashed) {
      appendThread(out, report, thread, imageWidth);
    }
  }

  if (crashed != nullptr && !crashed->registers.empty()) {
    out += "Registers of thread " + std::to_string(crashed->index) + ":\n" +
           registersText(crashed->registers) + "\n";
  }

  // Each image's whole build id, else its UUID; the paths line up after the longest.
  std::vector<std::string> imageIDs;
  std::size_t idWidth = 0;
  for (const TalvenorReport::Image& image : report.images) {
    imageIDs.push_back(image.buildID    ? terminalText(*image.buildID)
                       : image.uuid     ? image.uuid->string()
                       : report.process ? std::string("no build id")
                                        : std::string("no UUID"));
    idWidth = std::max(idWidth, imageIDs.back().size());
  }
  out += "Images:\n";
  for (std::size_t index = 0; index < report.images.size(); ++index) {
    const TalvenorReport::Image& image = report.images[index];
    out += "  " + padded(std::to_string(index), 4) + address(image.baseAddress) + " size " +
           padded(hexText(image.size), 10) + "  " + padded(imageIDs[index], idWidth) + "  " +
           terminalText(image.path) + (image.fileDeleted ? " (deleted since it was mapped)" : "") +
           "\n";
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

std::string signatureWhyText(const TalvenorReport& report, const SignatureRules& rules) {
  const CrashSignature signature = crashSignature(report, rules);
  std::string out = "Signature: " +
                    (signature.text.empty() ? std::string("none") : terminalText(signature.text)) +
                    "\n";
  if (report.signature && *report.signature != signature.text) {
    out += "At capture: " + terminalText(*report.signature) + "\n";
  }
  const TalvenorReport::Thread* crashed = firstCrashedThread(report);
  if (crashed == nullptr) {
    return out + "No thread is marked as crashed.\n";
  }
  out += "Crashed thread " + threadTitle(*crashed) + ":\n";
  if (crashed->frames.empty()) {
    return out + "  no frames\n";
  }
  // Names longer than this are left ragged rather than pushing every line's action right.
  constexpr std::size_t kWidestName = 48;
  struct Line {
    std::string index;
    std::string name;
    std::string action;
  };
  std::vector<Line> lines;
  std::size_t nameWidth = 0;
  for (const SignatureStep& step : signature.steps) {
    std::string name = terminalText(step.name);
    // The frame's file and line, and whether it was inlined, as the thread's listing says
    // them; the step's positions are checked, since the rules' output is no part of the
    // report.
    if (step.frame < crashed->frames.size()) {
      const TalvenorReport::Frame& frame = crashed->frames[step.frame];
      if (step.symbol < frame.symbols.size()) {
        const TalvenorReport::Symbol& symbol = frame.symbols[step.symbol];
        name += fileAndLine(symbol) + (symbol.isInline ? " [inlined]" : "");
      }
    }
    nameWidth = std::max(nameWidth, std::min(columns(name), kWidestName));
    lines.push_back({std::to_string(step.frame), std::move(name), actionText(step)});
  }
  for (const Line& line : lines) {
    out += "  " + padded(line.index, 4) + paddedColumns(line.name, nameWidth) + "  " + line.action +
           "\n";
  }
  return out;
}

}  // namespace talvenor::cli
