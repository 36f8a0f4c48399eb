#include "talvenor/report_journal.h"

#include <filesystem>
#include <optional>

namespace talvenor {

std::optional<std::string> crashProgramName(const TalvenorReport& report) {
  if (report.app.executable && !report.app.executable->empty()) {
    return report.app.executable;
  }
  if (report.process && report.process->executablePath) {
    return std::filesystem::path(*report.process->executablePath).filename().native();
  }
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> crashJournalFields(const TalvenorReport& report) {
  std::vector<std::pair<std::string, std::string>> fields;
  const auto add = [&fields](const char* name, const std::optional<std::string>& value) {
    if (value) {
      fields.emplace_back(name, *value);
    }
  };
  add("MESSAGE_ID", std::string(kCrashJournalMessageId));
  add("TALVENOR_REPORT_ID", report.id.string());
  add("TALVENOR_PROGRAM", crashProgramName(report));
  if (report.process) {
    const TalvenorReport::Process& process = *report.process;
    add("TALVENOR_PID", std::to_string(process.pid));
    if (process.namespacePid) {
      add("TALVENOR_NAMESPACE_PID", std::to_string(*process.namespacePid));
    }
    if (process.uid) {
      add("TALVENOR_UID", std::to_string(*process.uid));
    }
  }
  if (report.process && report.process->signal) {
    const ReportSignal& signal = *report.process->signal;
    add("TALVENOR_SIGNAL", signal.name);
    add("TALVENOR_SIGNAL_CODE", signal.codeName.value_or(std::to_string(signal.code)));
  } else {
    add("TALVENOR_SIGNAL", report.reason.signalName.value_or(report.reason.exceptionName));
  }
  add("TALVENOR_HEADLINE", report.headline());
  add("TALVENOR_BUILD_ID", report.executableBuildID());
  add("TALVENOR_SIGNATURE", report.signature);
  std::string buildIDs;
  for (const TalvenorReport::Image& image : report.images) {
    if (image.buildID) {
      buildIDs += (buildIDs.empty() ? "" : " ") + *image.buildID;
    }
  }
  if (!buildIDs.empty()) {
    add("TALVENOR_BUILD_IDS", buildIDs);
  }
  return fields;
}

}  // namespace talvenor
