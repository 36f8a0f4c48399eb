#include "report_submission.h"

#include <cstdio>
#include <string>
#include <system_error>
#include <vector>

#include "late_names.h"
#include "talvenor/foundation/process.h"

#ifndef TALVENOR_INSTALLED_TOOL
#define TALVENOR_INSTALLED_TOOL "talvenor"
#endif

namespace talvenor::cli {

submission::SenderSettings senderSettings(const Settings& settings) {
  submission::SenderSettings sender;
  sender.consent = settings.submit.value;
  for (const Destination& destination : settings.destinations) {
    const std::string kind(destinationKindName(destination.kind));
    sender.destinations.push_back(
        {kind, destination.url, kind + " " + redactedURL(destination.url), destination.gzip.value});
  }
  sender.environment = settings.minidumpEnvironment.value;
  sender.retry.first = std::chrono::seconds(settings.retryFirstSeconds.value);
  sender.retry.longest = std::chrono::seconds(settings.retryLongestSeconds.value);
  sender.transfer.connect = std::chrono::seconds(settings.connectTimeoutSeconds.value);
  sender.transfer.total = std::chrono::seconds(settings.transferTimeoutSeconds.value);
  sender.perSignaturePerDay = static_cast<unsigned>(settings.perSignaturePerDay.value);
  sender.maxWaitingAge = std::chrono::hours(24 * settings.maxWaitingDays.value);
  sender.maxWaitingBytes = settings.maxWaitingBytes.value;
  sender.maxStoreBytes = settings.maxStoreBytes.value;
  return sender;
}

std::filesystem::path senderTool() {
  const auto executable = currentExecutablePath();
  if (!executable) {
    return "talvenor";
  }
  if (executable->filename() == "talvenor") {
    return *executable;
  }
  // The handler process: beside the tool in a build tree, under libexec once installed.
  const std::filesystem::path folder = executable->parent_path();
  for (const std::filesystem::path& candidate :
       {folder / "talvenor", (folder / TALVENOR_INSTALLED_TOOL).lexically_normal()}) {
    std::error_code ignored;
    if (std::filesystem::is_regular_file(candidate, ignored)) {
      return candidate;
    }
  }
  return "talvenor";
}

CaptureFollowUp CaptureFollowUp::of(Settings settings, bool privileged) {
  CaptureFollowUp followUp;
  followUp.sender = senderSettings(settings);
  followUp.settings = std::move(settings);
  followUp.privileged = privileged;
  return followUp;
}

void startSender(const std::filesystem::path& reportPath, bool machineSettings, const char* tool) {
  std::vector<std::string> command = {senderTool().native(), "submit", "--after-capture", "--store",
                                      reportPath.parent_path().native()};
  if (machineSettings) {
    command.push_back("--machine-settings");
  }
  if (const std::error_code error = startDetached(command)) {
    std::fprintf(stderr, "%s: cannot start the sender: %s\n", tool, error.message().c_str());
  }
}

void followUpCapture(const CaptureFollowUp& followUp, bool lacksNames,
                     const std::filesystem::path& reportPath, const char* tool) {
  const submission::SenderSettings& sender = followUp.sender;
  bool sending = false;
  if (!sender.destinations.empty()) {
    std::string why;
    if (submission::recordCapture(reportPath, sender, why)) {
      sending = sender.consent;
    } else {
      std::fprintf(stderr, "%s: the report %s will not be sent: %s\n", tool, reportPath.c_str(),
                   why.c_str());
    }
  }
  if (lacksNames &&
      startNamesLater(followUp.settings, followUp.privileged, reportPath, sending, tool)) {
    return;  // it starts the sender once the names are in
  }
  if (sending) {
    startSender(reportPath, followUp.privileged, tool);
  }
}

live::AfterRelease thenFollowUp(live::AfterRelease before, const CaptureFollowUp& followUp,
                                bool lacksNames, std::filesystem::path reportPath,
                                const char* tool) {
  return [before = std::move(before), &followUp, lacksNames, reportPath = std::move(reportPath),
          tool] {
    if (before) {
      before();
    }
    followUpCapture(followUp, lacksNames, reportPath, tool);
  };
}

}  // namespace talvenor::cli
