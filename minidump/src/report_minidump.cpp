#include "talvenor/minidump/report_minidump.h"

#include <algorithm>
#include <cstddef>
#include <vector>

namespace talvenor::minidump {
namespace {

// At most this much of the crumbs' lines, the newest kept.
constexpr std::size_t kCrumbBytes = 16 * 1024;

// A message of a crash annotation, where it reads as text.
std::optional<std::string> textOf(const std::string& image,
                                  const std::optional<std::string>& message) {
  TalvenorReport::Annotation alone;
  alone.image = image;
  alone.message = message;
  return alone.text();
}

Annotations processAnnotations(const TalvenorReport& report) {
  Annotations annotations;
  if (const auto headline = report.headline()) {
    annotations["headline"] = *headline;
  }
  if (report.signature) {
    annotations["signature"] = *report.signature;
  }
  if (report.crumbs) {
    if (report.crumbs->runID) {
      annotations["crumbs.run_id"] = *report.crumbs->runID;
    }
    if (report.crumbs->screen) {
      annotations["crumbs.screen"] = *report.crumbs->screen;
    }
    std::string lines;
    for (auto line = report.crumbs->lines.rbegin(); line != report.crumbs->lines.rend(); ++line) {
      if (lines.size() + line->size() + 1 > kCrumbBytes) {
        break;
      }
      lines.insert(0, *line + (lines.empty() ? "" : "\n"));
    }
    if (!report.crumbs->lines.empty()) {
      annotations["crumbs.lines"] = lines;
    }
  }
  return annotations;
}

std::map<std::string, Annotations> moduleAnnotations(const TalvenorReport& report) {
  std::map<std::string, Annotations> modules;
  for (const TalvenorReport::Annotation& annotation : report.annotations) {
    Annotations& entries = modules[annotation.image];
    if (const auto text = textOf(annotation.image, annotation.message)) {
      entries["message"] = *text;
    }
    if (const auto text = textOf(annotation.image, annotation.message2)) {
      entries["message2"] = *text;
    }
    if (annotation.signature) {
      entries["signature"] = *annotation.signature;
    }
    if (annotation.abortCause != 0) {
      entries["abort_cause"] = std::to_string(annotation.abortCause);
    }
  }
  std::erase_if(modules, [](const auto& entry) { return entry.second.empty(); });
  return modules;
}

}  // namespace

std::filesystem::path besideReport(const std::filesystem::path& reportPath) {
  std::filesystem::path path = reportPath;
  return path.replace_extension(".dmp");
}

MinidumpCopy copyForReport(const CrashedProcess& process, const TalvenorReport& report,
                           const MachineFacts& machine, bool environment) {
  Options options;
  const auto crashed = std::find_if(report.threads.begin(), report.threads.end(),
                                    [](const TalvenorReport::Thread& t) { return t.isCrashed; });
  if (crashed != report.threads.end()) {
    options.crashedThread = static_cast<std::size_t>(crashed - report.threads.begin());
  }
  options.annotations = processAnnotations(report);
  options.moduleAnnotations = moduleAnnotations(report);
  options.machine = machine;
  options.environment = environment;
  return copyMinidump(process, options);
}

bool writeBesideReport(const MinidumpCopy& copy, const std::filesystem::path& reportPath,
                       std::string& why) {
  const std::vector<std::byte> bytes = copy.bytes();
  if (bytes.empty()) {
    why = "it does not fit in the minidump's size limit";
    return false;
  }
  return writeMinidumpFile(besideReport(reportPath), bytes, 0600, why);
}

}  // namespace talvenor::minidump
