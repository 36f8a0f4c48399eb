// The extension's process. The platform would launch it at its crash-report extension
// point and hand it each crashed process; here the crashed process comes from a saved
// corpse file or from a kernel core file:
//
//   OrvelleCrashReporter --corpse FILE [--print-report-path]
//   OrvelleCrashReporter --core FILE [--executable PATH] [--minidump [--minidump-environment]]
//                        [--print-report-path]
//
// runs the principal type once on that crash (--executable names the file to read as the
// crashed program's executable in place of the one the core names). With --print-report-path, the
// path of the report written is printed on standard output, followed by a line feed (nothing when
// no report was written): a host learns this way which report is this run's, whatever else lands in
// the store meanwhile. A corpse that cannot be loaded is named on one line of standard error and
// ends the process with status 2; usage errors also end it with status 2. Otherwise the status is 0
// whether or not a report was written: as on the platform, the principal type returns nothing to
// its host. A core that can be read only in part gives a report of that part. With --minidump,
// the report's minidump is written beside it (ID.dmp beside ID.json), after it: a minidump
// that cannot be written costs only itself, with one line on standard error. Its main thread's
// stack stops below the program's environment unless --minidump-environment asks for it.

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "talvenor/corpse/corpse_file.h"
#include "talvenor/crashreport/crash_reporter_extension.h"
#include "talvenor/foundation/bundle.h"
#include "talvenor/linux/core_file.h"
#include "talvenor/locations/crash_report_locations.h"
#include "talvenor/minidump/report_minidump.h"
#include "talvenor/orvelle/orvelle_crash_engine.h"
#include "talvenor/orvelle/orvelle_crash_reporter.h"
#include "talvenor/report_store.h"

namespace {

constexpr int kUsageOrInputError = 2;

int usage() {
  std::fputs(
      "usage: OrvelleCrashReporter --corpse FILE [--print-report-path]\n"
      "       OrvelleCrashReporter --core FILE [--executable PATH]\n"
      "                            [--minidump [--minidump-environment]] [--print-report-path]\n",
      stderr);
  return kUsageOrInputError;
}

// The command line: one saved crashed process, and whether to print the report's path.
struct Arguments {
  const char* corpse = nullptr;
  const char* core = nullptr;
  const char* executable = nullptr;
  bool minidump = false;
  bool minidumpEnvironment = false;
  bool printReportPath = false;
};

std::optional<Arguments> parseArguments(int argc, char** argv) {
  Arguments arguments;
  for (int i = 1; i < argc; ++i) {
    const std::string_view option = argv[i];
    const char* const value = i + 1 < argc ? argv[i + 1] : nullptr;
    const char** target = option == "--corpse"       ? &arguments.corpse
                          : option == "--core"       ? &arguments.core
                          : option == "--executable" ? &arguments.executable
                                                     : nullptr;
    if (target != nullptr) {
      if (*target != nullptr || value == nullptr || value[0] == '\0') {
        return std::nullopt;
      }
      *target = value;
      ++i;
    } else if (option == "--print-report-path" && !arguments.printReportPath) {
      arguments.printReportPath = true;
    } else if (option == "--minidump" && !arguments.minidump) {
      arguments.minidump = true;
    } else if (option == "--minidump-environment" && !arguments.minidumpEnvironment) {
      arguments.minidumpEnvironment = true;
    } else {
      return std::nullopt;
    }
  }
  const bool corpse =
      arguments.corpse != nullptr && arguments.core == nullptr && arguments.executable == nullptr;
  const bool core = arguments.core != nullptr && arguments.corpse == nullptr;
  if ((arguments.minidump && !core) || (arguments.minidumpEnvironment && !arguments.minidump)) {
    return std::nullopt;  // a saved-process capture keeps to its document
  }
  if (!corpse && !core) {
    return std::nullopt;
  }
  return arguments;
}

// The loader names the file itself when it could not read it.
int loadFailure(const char* file, const std::string& message) {
  if (message.find(file) != std::string::npos) {
    std::fprintf(stderr, "OrvelleCrashReporter: %s\n", message.c_str());
  } else {
    std::fprintf(stderr, "OrvelleCrashReporter: %s: %s\n", file, message.c_str());
  }
  return kUsageOrInputError;
}

// Runs the principal type as the platform would, with the information dictionary of this
// process's bundle; with `arguments.minidump`, writes the report's minidump beside it; with
// `arguments.printReportPath`, prints where the report went.
void capture(std::shared_ptr<const talvenor::CrashedProcess> process, const Arguments& arguments) {
  using namespace talvenor;
  const std::optional<Bundle> main = Bundle::main();
  const InfoDictionary info =
      main ? main->infoDictionary().value_or(InfoDictionary{}) : InfoDictionary{};
  const auto written = OrvelleCrashReporter::processCrashReport(
      process, info, main ? main->bundleIdentifier() : std::nullopt);
  const auto store = CrashReportLocations::store(OrvelleCrashEngine::keys, info);
  std::string why;
  if (written && store && arguments.minidump &&
      !minidump::writeBesideReport(
          minidump::copyForReport(*process, *written, minidump::machineFacts(),
                                  arguments.minidumpEnvironment),
          store->url(written->id), why)) {
    std::fprintf(stderr, "OrvelleCrashReporter: no minidump for report %s: %s\n",
                 written->id.lowercaseString().c_str(), why.c_str());
  }
  if (written && store && arguments.printReportPath) {
    const std::string path = store->url(written->id).native();
    std::fwrite(path.data(), 1, path.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const auto arguments = parseArguments(argc, argv);
  if (!arguments) {
    return usage();
  }
  std::shared_ptr<const talvenor::CrashedProcess> process;
  if (arguments->corpse != nullptr) {
    auto loaded = talvenor::corpse::load(arguments->corpse);
    if (const auto* error = std::get_if<talvenor::corpse::LoadError>(&loaded)) {
      return loadFailure(arguments->corpse, error->message);
    }
    process = std::get<std::shared_ptr<const talvenor::CrashedProcess>>(std::move(loaded));
  } else {
    talvenor::live::CoreOptions options;
    if (arguments->executable != nullptr) {
      options.executable = arguments->executable;
    }
    auto loaded = talvenor::live::loadCore(arguments->core, options);
    if (const auto* error = std::get_if<talvenor::live::CoreError>(&loaded)) {
      return loadFailure(arguments->core, error->message);
    }
    process = std::get<std::shared_ptr<const talvenor::CrashedProcess>>(std::move(loaded));
  }
  if (arguments->printReportPath || arguments->minidump) {
    capture(std::move(process), *arguments);
  } else {
    talvenor::deliverCrash<talvenor::OrvelleCrashReporter>(std::move(process));
  }
  return 0;
}
