// talvenor list [--store DIR | --extension BUNDLE] [--json]: the stored reports, oldest
// first, one line each.

#include <CLI/CLI.hpp>
#include <cstdio>
#include <memory>

#include "commands.h"
#include "report_text.h"
#include "talvenor/foundation/terminal_text.h"
#include "talvenor/report_json.h"

namespace talvenor::cli {
namespace {

struct ListOptions {
  LocationOptions location;
  bool json = false;
};

int list(const ListOptions& options) {
  const TalvenorReportStore store = openStore(options.location);
  const std::vector<TalvenorReport> reports = reportsOldestFirst(store);
  std::string out;
  if (options.json) {
    // The documents keep the text as read; only what reaches the terminal is escaped.
    out += "[";
    for (std::size_t index = 0; index < reports.size(); ++index) {
      out += (index == 0 ? "" : ",") + terminalJson(encodeReport(reports[index]));
    }
    out += "]\n";
  } else {
    out = listText(reports);
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return kSuccess;
}

}  // namespace

void addListCommand(CLI::App& app, int& status) {
  auto options = std::make_shared<ListOptions>();
  auto* command = app.add_subcommand(
      "list",
      "List the stored reports, oldest first: capture time, short id, application, signal, and "
      "the headline or the crashed thread's top frame");
  addLocationOptions(*command, options->location);
  command->add_flag("--json", options->json, "Print one JSON array of the report documents");
  command->callback([options, &status] { status = list(*options); });
}

}  // namespace talvenor::cli
