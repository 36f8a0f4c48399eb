// talvenor rm REPORT... | --all [--store DIR | --extension BUNDLE]: removes stored reports,
// each named as `show` takes it. Every one is found before anything is removed.

#include <CLI/CLI.hpp>
#include <memory>
#include <set>

#include "commands.h"

namespace talvenor::cli {
namespace {

struct RemoveOptions {
  std::vector<std::string> reports;
  bool all = false;
  LocationOptions location;
};

int removeReports(const RemoveOptions& options) {
  if (options.reports.empty() && !options.all) {
    throw CommandFailure(kBadInput, "rm: give the reports to remove, or --all");
  }
  const TalvenorReportStore store = openStore(options.location);
  std::vector<TalvenorReport> doomed;
  if (options.all) {
    doomed = store.reports();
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

}  // namespace

void addRemoveCommand(CLI::App& app, int& status) {
  auto options = std::make_shared<RemoveOptions>();
  auto* command = app.add_subcommand("rm", "Remove stored reports");
  auto* ids = command->add_option(
      "reports", options->reports,
      "The reports to remove, each as show takes it: an id, an id prefix, a file or \"last\"");
  auto* all = command->add_flag("--all", options->all, "Remove every stored report");
  all->excludes(ids);
  ids->excludes(all);
  addLocationOptions(*command, options->location);
  command->callback([options, &status] { status = removeReports(*options); });
}

}  // namespace talvenor::cli
