#pragma once

#include <memory>
#include <optional>
#include <string>

#include "talvenor/crashreport/crash_reporter_extension.h"
#include "talvenor/foundation/property_list.h"
#include "talvenor/report.h"

namespace talvenor {

// The extension's principal type. Holds no state: each crash starts from nothing,
// resolves the report directory from the extension's own information dictionary, and
// runs one capture.
class OrvelleCrashReporter : public CrashReporterExtension {
 public:
  // The logger subsystem when the extension's bundle has no identifier.
  static constexpr const char* defaultLogSubsystem = "OrvelleCrashReporter";

  void processCrashReport(std::shared_ptr<const CrashedProcess> process) override;

  // The same, with the extension's information dictionary and bundle identifier given
  // rather than read from the main bundle, as a host that runs the extension in its own
  // process does. Returns the written report, if any.
  static std::optional<TalvenorReport> processCrashReport(
      const std::shared_ptr<const CrashedProcess>& process, const InfoDictionary& info,
      const std::optional<std::string>& bundleIdentifier);
};

}  // namespace talvenor
