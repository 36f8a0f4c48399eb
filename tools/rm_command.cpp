// talvenor rm REPORT... | --all [--store DIR | --extension BUNDLE]: removes stored reports,
// each named as `show` takes it. Every one is found before anything is removed.

#include <set>

#include "commands.h"

namespace talvenor::cli {
int removeCommand(const RemoveOptions& options) {
  if (options.reports.empty() && !options.all) {
    throw CommandFailure(kBadInput, "rm: give the reports to remove, or --all");
  }
  const TalvenorReportStore store = openStore(options.location);
  std::vector<TalvenorReport> doomed;
  if (options.all) {
    doomed = store.reports();
    if (doomed.empty()) {
      throw CommandFailure(kFailure, "no reports to remove in " + store.directory().native());
    }
  } else {
    std::set<UUID> seen;
    for (const std::string& text : options.reports) {
      TalvenorReport report = findReport(store, text);
      if (seen.insert(report.id).second) {
        doomed.push_back(std::move(report));
      }
    }
  }
  for (const TalvenorReport& report : doomed) {
    store.remove(report);
  }
  // The store ignores failures to remove; a report still there is not reported as gone.
  std::set<UUID> remaining;
  for (const TalvenorReport& report : store.reports()) {
    remaining.insert(report.id);
  }
  for (const TalvenorReport& report : doomed) {
    if (remaining.contains(report.id)) {
      throw CommandFailure(kFailure, "could not remove " + store.url(report.id).string());
    }
  }
  return kSuccess;
}

}  // namespace talvenor::cli
