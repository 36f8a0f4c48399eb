// talvenor show REPORT [--store DIR | --extension BUNDLE] [--json]: one stored report,
// named by its id, an id prefix, its file or "last".

#include <cstdio>

#include "commands.h"
#include "report_text.h"
#include "talvenor/foundation/terminal_text.h"
#include "talvenor/report_json.h"

namespace talvenor::cli {
int showCommand(const ShowOptions& options) {
  // A report file is read wherever it lies: only ids, prefixes and "last" need the store.
  const TalvenorReport report = namesReportFile(options.report) &&
                                        options.location.storeDirectory.empty() &&
                                        options.location.extensionBundle.empty()
                                    ? reportFile(options.report)
                                    : findReport(openStore(options.location), options.report);
  // The document keeps the text as read; only what reaches the terminal is escaped.
  const std::string out =
      options.json ? terminalJson(encodeReport(report, ToolDocument{.registersHex = true})) + "\n"
                   : reportText(report);
  std::fwrite(out.data(), 1, out.size(), stdout);
  return kSuccess;
}

}  // namespace talvenor::cli
