// talvenor show ID [--store DIR | --extension BUNDLE] [--json]: one stored report.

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
  std::string id;
  LocationOptions location;
  bool json = false;
};

int show(const ShowOptions& options) {
  const UUID id = parseReportID(options.id);
  const TalvenorReport report = storedReport(openStore(options.location), id);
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
  command->add_option("id", options->id, "The report's id")->required();
  addLocationOptions(*command, options->location);
  command->add_flag("--json", options->json, "Print the report's JSON document");
  command->callback([options, &status] { status = show(*options); });
}

}  // namespace talvenor::cli
