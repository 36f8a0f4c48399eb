#pragma once

// Stored reports grouped by their crash signatures, as `talvenor list --group` shows them:
// which crashes there are, how often each happened, since when, and in which programs.

#include <optional>
#include <string>
#include <vector>

#include "talvenor/crash_signature.h"
#include "talvenor/report.h"

namespace talvenor::cli {

// The reports of one signature.
struct ReportGroup {
  std::string signature;
  // Oldest first, in the order the listing gave them; never empty.
  std::vector<const TalvenorReport*> reports;
};

// The reports (oldest first) by the signatures `signatures` gives them (one for each,
// in the same order): the most frequent signature first, of equal counts the one seen last
// first, then by the signature's text. The groups point into `reports`.
std::vector<ReportGroup> groupReports(const std::vector<TalvenorReport>& reports,
                                      const std::vector<std::string>& signatures);

// One line per group, under a line of column titles (nothing for no group): the count,
// first and last capture time, the newest report's short id, the programs with the first 8
// hex digits of each build id of their executables ("crasher (4421f049)"), and the
// signature ("-" for none). Text from the reports goes through terminalText.
std::string groupsText(const std::vector<ReportGroup>& groups);

// A JSON array with one object per group: {"count", "firstSeen", "lastSeen", "programs"
// (executable names, in the order first seen), "reports" (ids as the documents write
// them, oldest first), "signature"}, members in key order, times as a document's
// `capturedAt` is written. Ends with a line feed.
std::string groupsJson(const std::vector<ReportGroup>& groups);

}  // namespace talvenor::cli
