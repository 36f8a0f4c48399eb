#include "late_names.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <system_error>

#include "report_submission.h"
#include "talvenor/foundation/process.h"

namespace talvenor::cli {

std::vector<std::string> debuginfodServers(const Settings& settings, bool privileged) {
  if ((privileged || ::geteuid() == 0) && !settings.network.value) {
    return {};
  }
  std::vector<std::string> servers;
  const char* named = privileged ? nullptr : std::getenv("DEBUGINFOD_URLS");
  if (named != nullptr && *named != '\0') {
    std::string_view all = named;
    while (!all.empty()) {
      const std::size_t space = all.find_first_of(" \t\n");
      if (space != 0) {
        servers.emplace_back(all.substr(0, space));
      }
      all.remove_prefix(space == std::string_view::npos ? all.size() : space + 1);
    }
    return servers;
  }
  return settings.debuginfodURLs.value;
}

bool startNamesLater(const Settings& settings, bool privileged,
                     const std::filesystem::path& reportPath, bool thenSubmit, const char* tool) {
  if (debuginfodServers(settings, privileged).empty()) {
    return false;
  }
  std::vector<std::string> command = {senderTool().native(), "symbolicate", "--after-capture",
                                      reportPath.native()};
  if (privileged) {
    command.push_back("--machine-settings");
  }
  if (thenSubmit) {
    command.push_back("--then-submit");
  }
  if (const std::error_code error = startDetached(command)) {
    std::fprintf(stderr, "%s: cannot start the look-up of names: %s\n", tool,
                 error.message().c_str());
    return false;
  }
  return true;
}

}  // namespace talvenor::cli
