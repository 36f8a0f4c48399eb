// talvenor run [--extension BUNDLE] -- PROGRAM [ARG...]: runs a program under the crash
// supervisor; when it crashes, the extension writes a report of it before the program
// dies of its signal.

#include <CLI/CLI.hpp>
#include <cstdio>
#include <memory>

#include "commands.h"
#include "talvenor/foundation/bundle.h"
#include "talvenor/linux/supervisor.h"
#include "talvenor/locations/crash_report_locations.h"
#include "talvenor/orvelle/orvelle_crash_engine.h"
#include "talvenor/orvelle/orvelle_crash_reporter.h"

namespace talvenor::cli {
namespace {

struct RunOptions {
  std::string extensionBundle;
  std::vector<std::string> program;
};

int run(const RunOptions& options) {
  // The extension runs inside this process: the crashed program's threads are stopped
  // under this process's ptrace, and only this process may read their registers.
  const std::filesystem::path bundlePath = extensionBundle({"", options.extensionBundle});
  const auto bundle = Bundle::open(bundlePath);
  const InfoDictionary info =
      bundle ? bundle->infoDictionary().value_or(InfoDictionary{}) : InfoDictionary{};
  const std::optional<std::string> identifier = bundle ? bundle->bundleIdentifier() : std::nullopt;
  const auto store = CrashReportLocations::store(OrvelleCrashEngine::keys, info);

  return live::runSupervised(options.program, [&](std::shared_ptr<const CrashedProcess> process) {
    const auto written = OrvelleCrashReporter::processCrashReport(process, info, identifier);
    if (written && store) {
      std::fprintf(stderr, "talvenor: crash report %s\n", store->url(written->id).c_str());
    }
  });
}

}  // namespace

void addRunCommand(CLI::App& app, int& status) {
  auto options = std::make_shared<RunOptions>();
  auto* command = app.add_subcommand(
      "run", "Run a program and write a crash report when it crashes; exits with its status");
  command->add_option("--extension", options->extensionBundle,
                      "The extension bundle whose report location is used (default: the one the "
                      "build lays out)");
  command->add_option("program", options->program, "The program and its arguments, after --")
      ->required();
  command->callback([options, &status] { status = run(*options); });
}

}  // namespace talvenor::cli
