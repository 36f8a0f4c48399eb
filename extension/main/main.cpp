// The extension's process. The platform would launch it at its crash-report extension
// point and hand it each crashed process; here the crashed process comes from a saved
// corpse file:
//
//   OrvelleCrashReporter --corpse FILE
//
// runs the principal type once on that crash. A corpse that cannot be loaded is named on
// one line of standard error and ends the process with status 2; usage errors also end
// it with status 2. Otherwise the status is 0 whether or not a report was written: as on
// the platform, the principal type returns nothing to its host.

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <variant>

#include "talvenor/corpse/corpse_file.h"
#include "talvenor/crashreport/crash_reporter_extension.h"
#include "talvenor/orvelle/orvelle_crash_reporter.h"

namespace {

constexpr int kUsageOrInputError = 2;

int usage() {
  std::fputs("usage: OrvelleCrashReporter --corpse FILE\n", stderr);
  return kUsageOrInputError;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || std::strcmp(argv[1], "--corpse") != 0 || argv[2][0] == '\0') {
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
  talvenor::deliverCrash<talvenor::OrvelleCrashReporter>(
      std::get<std::shared_ptr<const talvenor::CrashedProcess>>(std::move(loaded)));
  return 0;
}
