// talvenor show REPORT [--store DIR | --extension BUNDLE] [--json]: one stored report,
// named by its id, an id prefix, its file or "last".

#include <CLI/CLI.hpp>
#include <cstdio>
#include <memory>

#include "commands.h"
#include "report_text.h"
#include "talvenor/foundation/terminal_text.h"
#include "talvenor/report_json.h"

namespace talvenor::cli {
namespace {

struct ShowOptions {
  std::string report;
  LocationOptions location;
  bool json = false;
};

int show(const ShowOptions& options) {
  const TalvenorReport report = findReport(openStore(options.location), options.report);
  // The document keeps the text as read; only what reaches the terminal is escaped.
  const std::string out =
      options.json ? terminalJson(encodeReport(report)) + "\n" : reportText(report);
  std::fwrite(out.data(), 1, out.size(), stdout);
  return kSuccess;
}

}  // namespace

void addShowCommand(CLI::App& app, int& status) {
  auto options = std::make_shared<ShowOptions>();
  auto* command = app.add_subcommand("show", "Show one stored report");
  command
      ->add_option("report", options->report,
                   "The report: its id, the first 4 or more hex digits of it, its file, or "
                   "\"last\" for the newest")
      ->required();
  addLocationOptions(*command, options->location);
  command->add_flag("--json", options->json, "Print the report's JSON document");
  command->callback([options, &status] { status = show(*options); });
}

}  // namespace talvenor::cli
