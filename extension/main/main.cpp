// The extension's process. The platform would launch it at its crash-report extension
// point and hand it each crashed process; here the crashed process comes from a saved
// corpse file:
//
//   OrvelleCrashReporter --corpse FILE [--print-report-path]
//
// runs the principal type once on that crash. With --print-report-path, the path of the
// report written is printed on standard output, followed by a line feed (nothing when no
// report was written): a host learns this way which report is this run's, whatever else
// lands in the store meanwhile. A corpse that cannot be loaded is named on one line of
// standard error and ends the process with status 2; usage errors also end it with
// status 2. Otherwise the status is 0 whether or not a report was written: as on the
// platform, the principal type returns nothing to its host.

#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "talvenor/corpse/corpse_file.h"
#include "talvenor/crashreport/crash_reporter_extension.h"
#include "talvenor/foundation/bundle.h"
#include "talvenor/locations/crash_report_locations.h"
#include "talvenor/orvelle/orvelle_crash_engine.h"
#include "talvenor/orvelle/orvelle_crash_reporter.h"
#include "talvenor/report_store.h"

namespace {

constexpr int kUsageOrInputError = 2;

int usage() {
  std::fputs("usage: OrvelleCrashReporter --corpse FILE [--print-report-path]\n", stderr);
  return kUsageOrInputError;
}

// Runs the principal type as the platform would, with the information dictionary of this
// process's bundle, and prints where the report went.
void captureAndPrintPath(std::shared_ptr<const talvenor::CrashedProcess> process) {
  using namespace talvenor;
  const std::optional<Bundle> main = Bundle::main();
  const InfoDictionary info =
      main ? main->infoDictionary().value_or(InfoDictionary{}) : InfoDictionary{};
  const auto written = OrvelleCrashReporter::processCrashReport(
      process, info, main ? main->bundleIdentifier() : std::nullopt);
  const auto store = CrashReportLocations::store(OrvelleCrashEngine::keys, info);
  if (written && store) {
    const std::string path = store->url(written->id).native();
    std::fwrite(path.data(), 1, path.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bool printReportPath = argc == 4 && std::strcmp(argv[3], "--print-report-path") == 0;
  if ((argc != 3 && !printReportPath) || std::strcmp(argv[1], "--corpse") != 0 ||
      argv[2][0] == '\0') {
    return usage();
  }
  auto loaded = talvenor::corpse::load(argv[2]);
  if (const auto* error = std::get_if<talvenor::corpse::LoadError>(&loaded)) {
    // The loader names the file itself when it could not read it.
    if (error->message.find(argv[2]) != std::string::npos) {
      std::fprintf(stderr, "OrvelleCrashReporter: %s\n", error->message.c_str());
    } else {
      std::fprintf(stderr, "OrvelleCrashReporter: %s: %s\n", argv[2], error->message.c_str());
    }
    return kUsageOrInputError;
  }
  auto process = std::get<std::shared_ptr<const talvenor::CrashedProcess>>(std::move(loaded));
  if (printReportPath) {
    captureAndPrintPath(std::move(process));
  } else {
    talvenor::deliverCrash<talvenor::OrvelleCrashReporter>(std::move(process));
  }
  return 0;
}
