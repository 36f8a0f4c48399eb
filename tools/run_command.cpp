// talvenor run [--extension BUNDLE] -- PROGRAM [ARG...]: runs a program under the crash
// supervisor; when it crashes, the extension writes a report of it before the program
// dies of its signal.

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <system_error>

#include "commands.h"
#include "talvenor/foundation/bundle.h"
#include "talvenor/foundation/file_operations.h"
#include "talvenor/linux/supervisor.h"
#include "talvenor/orvelle/orvelle_crash_reporter.h"
#include "talvenor/symbolication/symbolizer.h"

namespace talvenor::cli {
namespace {

struct RunOptions {
  std::string extensionBundle;
  std::vector<std::string> program;
};

// Fails unless exec could start `name`: the name itself when it holds a '/', else the
// first executable file of that name in $PATH, searched as exec searches it. Once the
// program is started, a failed exec is only an exit status of 127, which the program
// itself may give as well.
void requireRunnable(const std::string& name) {
  std::error_code error = std::make_error_code(std::errc::no_such_file_or_directory);
  if (name.find('/') != std::string::npos) {
    error = files::checkExecutable(name);
  } else if (!name.empty()) {
    const char* variable = std::getenv("PATH");
    std::string_view search = variable != nullptr ? variable : "/bin:/usr/bin";
    std::string_view::size_type colon = 0;
    do {
      colon = search.find(':');
      const std::string_view folder = search.substr(0, colon);
      const std::filesystem::path candidate =
          std::filesystem::path(folder.empty() ? "." : std::string(folder)) / name;
      const std::error_code found = files::checkExecutable(candidate);
      if (!found) {
        return;
      }
      // A file there that may not be run is worth telling, unlike a folder of the
      // search path that this user may not look into.
      std::error_code ignored;
      if (found == std::errc::permission_denied && std::filesystem::exists(candidate, ignored)) {
        error = found;
      }
      search.remove_prefix(colon == std::string_view::npos ? search.size() : colon + 1);
    } while (colon != std::string_view::npos);
  }
  if (error) {
    throw CommandFailure(kBadInput, "cannot run " + name + ": " + error.message());
  }
}

int run(const RunOptions& options) {
  // Without a report location a crash would go unreported: refuse before the program
  // starts. The directory itself is not checked: it may come or be mended while the
  // program runs, and a report that cannot be written is logged when it happens.
  const std::filesystem::path bundlePath = extensionBundle({"", options.extensionBundle});
  const TalvenorReportStore store = extensionStore(bundlePath);
  requireRunnable(options.program.front());
  // The extension runs inside this process: the crashed program's threads are stopped
  // under this process's ptrace, and only this process may read their registers.
  const auto bundle = Bundle::open(bundlePath);
  const InfoDictionary info =
      bundle ? bundle->infoDictionary().value_or(InfoDictionary{}) : InfoDictionary{};
  const std::optional<std::string> identifier = bundle ? bundle->bundleIdentifier() : std::nullopt;

  // The symbolizer's server starts now, so that a crash finds it ready.
  symbolication::Symbolizer::startAhead();
  return live::runSupervised(options.program, [&](std::shared_ptr<const CrashedProcess> process) {
    const auto written = OrvelleCrashReporter::processCrashReport(process, info, identifier);
    if (written) {
      std::fprintf(stderr, "talvenor: crash report %s\n", store.url(written->id).c_str());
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
