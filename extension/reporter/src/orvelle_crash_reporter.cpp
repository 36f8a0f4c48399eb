#include "talvenor/orvelle/orvelle_crash_reporter.h"

#include "talvenor/foundation/bundle.h"
#include "talvenor/inspection/reporter.h"
#include "talvenor/orvelle/orvelle_crash_engine.h"
#include "talvenor/report_store.h"

namespace talvenor {

void OrvelleCrashReporter::processCrashReport(std::shared_ptr<const CrashedProcess> process) {
  const std::optional<Bundle> main = Bundle::main();
  // A missing bundle and an unreadable dictionary both become an empty dictionary.
  const InfoDictionary info =
      main ? main->infoDictionary().value_or(InfoDictionary{}) : InfoDictionary{};
  processCrashReport(process, info, main ? main->bundleIdentifier() : std::nullopt);
}

std::optional<TalvenorReport> OrvelleCrashReporter::processCrashReport(
    const std::shared_ptr<const CrashedProcess>& process, const InfoDictionary& info,
    const std::optional<std::string>& bundleIdentifier) {
  // Nothing is logged before the store is known: no logger exists yet.
  const auto location = CrashReportLocations::make(info, OrvelleCrashEngine::keys);
  if (!location) {
    return std::nullopt;
  }
  auto store = TalvenorReportStore::inAppGroup(location->appGroup, location->groupRelativePath);
  if (!store) {
    return std::nullopt;
  }
  TalvenorReporter reporter(std::move(*store), bundleIdentifier.value_or(defaultLogSubsystem));
  // Read at each crash, so that a handler process that serves a program for long takes
  // the rules as they are now.
  reporter.signatureRules = SignatureRules::installed();
  return reporter.process(process);
}

}  // namespace talvenor
