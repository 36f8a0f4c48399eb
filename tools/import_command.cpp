// talvenor import FILE... [--store DIR | --extension BUNDLE]: stores reports captured
// elsewhere (sent by a colleague, attached to a bug) under their own ids, so that the other
// commands, `symbolicate` among them, take them as the store's own.

#include <cstdio>
#include <exception>
#include <string>
#include <system_error>
#include <vector>

#include "commands.h"
#include "talvenor/foundation/terminal_text.h"

namespace talvenor::cli {

int importCommand(const ImportOptions& options) {
  if (options.files.empty()) {
    throw CommandFailure(kBadInput, "import: give the report files to import");
  }
  // Every file is read, strictly, before any report is stored.
  std::vector<TalvenorReport> reports;
  reports.reserve(options.files.size());
  for (const std::string& file : options.files) {
    reports.push_back(reportFile(file));
  }
  const TalvenorReportStore store = openStore(options.location);
  int status = kSuccess;
  for (std::size_t index = 0; index < reports.size(); ++index) {
    const TalvenorReport& report = reports[index];
    const std::filesystem::path path = store.url(report.id);
    std::error_code error;
    if (std::filesystem::symlink_status(path, error).type() !=
        std::filesystem::file_type::not_found) {
      // The store's copy may have been named or sent since; it is not replaced.
      std::fprintf(stderr, "talvenor: import: %s: report %s is already in %s; left as it is\n",
                   terminalText(options.files[index]).c_str(), report.id.lowercaseString().c_str(),
                   terminalText(store.directory().native()).c_str());
      status = kFailure;
      continue;
    }
    try {
      store.write(report);
    } catch (const std::exception& failure) {
      std::fprintf(stderr, "talvenor: import: %s: %s\n", terminalText(options.files[index]).c_str(),
                   terminalText(failure.what()).c_str());
      status = kFailure;
      continue;
    }
    std::printf("%s\n", terminalText(path.native()).c_str());
  }
  return status;
}

}  // namespace talvenor::cli
