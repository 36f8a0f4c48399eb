#include "report_submission.h"

#include <cstdio>
#include <string>
#include <system_error>
#include <vector>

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

void submitAfterCapture(const submission::SenderSettings& settings,
                        const std::filesystem::path& reportPath, const char* tool,
                        bool machineSettings) {
  if (settings.destinations.empty()) {
    return;
  }
  std::string why;
  if (!submission::recordCapture(reportPath, settings, why)) {
    std::fprintf(stderr, "%s: the report %s will not be sent: %s\n", tool, reportPath.c_str(),
                 why.c_str());
    return;
  }
  if (!settings.consent) {
    return;
  }
  std::vector<std::string> command = {senderTool().native(), "submit", "--after-capture", "--store",
                                      reportPath.parent_path().native()};
  if (machineSettings) {
    command.push_back("--machine-settings");
  }
  const std::error_code error = startDetached(command);
  if (error) {
    std::fprintf(stderr, "%s: cannot start the sender: %s\n", tool, error.message().c_str());
  }
}

live::AfterRelease thenSubmit(live::AfterRelease before, const submission::SenderSettings& settings,
                              std::filesystem::path reportPath, const char* tool) {
  if (settings.destinations.empty()) {
    return before;
  }
  return [before = std::move(before), &settings, reportPath = std::move(reportPath), tool] {
    if (before) {
      before();
    }
    submitAfterCapture(settings, reportPath, tool);
  };
}

}  // namespace talvenor::cli
