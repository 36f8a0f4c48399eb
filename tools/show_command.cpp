// talvenor show REPORT [--program NAME] [--store DIR | --extension BUNDLE]
//               [--json | --signature-why]:
// one stored report, named by its id, an id prefix, its file or "last" (with --program, the
// newest of that program's reports).

#include <cstdio>

#include <filesystem>

#include "commands.h"
#include "report_text.h"
#include "submission_text.h"
#include "talvenor/crash_signature.h"
#include "talvenor/foundation/terminal_text.h"
#include "talvenor/report_json.h"

namespace talvenor::cli {
namespace {

// The newest report of the program; throws CommandFailure when the store holds none.
TalvenorReport newestOfProgram(const TalvenorReportStore& store, const ProgramName& program) {
  std::vector<TalvenorReport> reports = reportsOldestFirst(store);
  for (auto report = reports.rbegin(); report != reports.rend(); ++report) {
    if (program.matches(*report)) {
      return std::move(*report);
    }
  }
  throw CommandFailure(kBadInput, "no reports of the program \"" + program.text() + "\" in " +
                                      store.directory().native());
}

TalvenorReport chosenReport(const ShowOptions& options) {
  if (options.program) {
    if (options.report != "last") {
      throw CommandFailure(kBadInput,
                           "show: --program goes with \"last\" only, for the newest report of "
                           "that program (see talvenor show --help)");
    }
    return newestOfProgram(openStore(options.location), *options.program);
  }
  // A report file is read wherever it lies: only ids, prefixes and "last" need the store.
  if (namesReportFile(options.report) && options.location.storeDirectory.empty() &&
      options.location.extensionBundle.empty()) {
    return reportFile(options.report);
  }
  return findReport(openStore(options.location), options.report);
}

}  // namespace

int showCommand(const ShowOptions& options) {
  const TalvenorReport report = chosenReport(options);
  std::string out;
  if (options.json) {
    // The document keeps the text as read; only what reaches the terminal is escaped.
    out = terminalJson(encodeReport(report, ToolDocument{.registersHex = true})) + "\n";
  } else if (options.signatureWhy) {
    out = signatureWhyText(report, SignatureRules::installed());
  } else {
    out = reportText(report, SignatureRules::installed());
    // A minidump written beside the report (ID.dmp beside ID.json) is named last.
    const bool file = namesReportFile(options.report) && options.location.storeDirectory.empty() &&
                      options.location.extensionBundle.empty() && !options.program;
    std::filesystem::path minidump =
        file ? std::filesystem::path(options.report) : openStore(options.location).url(report.id);
    minidump.replace_extension(".dmp");
    std::error_code error;
    if (std::filesystem::is_regular_file(minidump, error)) {
      out += "\nMinidump: " + terminalText(minidump.native()) + "\n";
    }
    out += submissionText(minidump.replace_extension(".json"));
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return kSuccess;
}

}  // namespace talvenor::cli
