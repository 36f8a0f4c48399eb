// talvenor list [--store DIR | --extension BUNDLE] [--json]: the stored reports, oldest
// first, one line each.

#include <cstdio>

#include "commands.h"
#include "report_text.h"
#include "talvenor/foundation/terminal_text.h"
#include "talvenor/report_json.h"

namespace talvenor::cli {
int listCommand(const ListOptions& options) {
  const TalvenorReportStore store = openStore(options.location);
  const std::vector<TalvenorReport> reports = reportsOldestFirst(store);
  std::string out;
  if (options.json) {
    // The documents keep the text as read; only what reaches the terminal is escaped.
    out += "[";
    for (std::size_t index = 0; index < reports.size(); ++index) {
      out += (index == 0 ? "" : ",") +
             terminalJson(encodeReport(reports[index], ToolDocument{.registersHex = true}));
    }
    out += "]\n";
  } else {
    out = listText(reports);
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return kSuccess;
}

}  // namespace talvenor::cli
