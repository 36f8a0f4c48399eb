// talvenor list [SIGNATURE-PREFIX | --signature TEXT] [--group] [filters]
//               [--store DIR | --extension BUNDLE] [--json]:
// the stored reports, oldest first, one line each; or, with --group, one line per crash
// signature, the most frequent first. The filters (capture time, program, pid, signal)
// choose the reports either way.

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <set>

#include "commands.h"
#include "report_groups.h"
#include "report_index.h"
#include "report_text.h"
#include "submission_text.h"
#include "talvenor/crash_signature.h"
#include "talvenor/foundation/terminal_text.h"
#include "talvenor/report_json.h"

namespace talvenor::cli {
namespace {

// The most signatures an ambiguous prefix's message names.
constexpr std::size_t kSignaturesNamed = 5;

// Whether the text could be meant as a report's id or the start of one, which `show` takes.
bool looksLikeReportID(const std::string& text) {
  const auto digits = std::count_if(text.begin(), text.end(), [](char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
  });
  return digits >= 4 && std::all_of(text.begin(), text.end(), [](char c) {
           return std::isxdigit(static_cast<unsigned char>(c)) != 0 || c == '-';
         });
}

// The one signature among `signatures` that the prefix names: the one it is, else the only
// one that starts with it, as written or as the terminal shows it. Throws CommandFailure
// when none or several do.
std::string signatureWithPrefix(const std::set<std::string>& signatures,
                                const std::string& prefix) {
  if (signatures.contains(prefix)) {
    return prefix;
  }
  std::vector<std::string> matches;
  for (const std::string& signature : signatures) {
    if (signature.starts_with(prefix) || terminalText(signature).starts_with(prefix)) {
      matches.push_back(signature);
    }
  }
  if (matches.size() == 1) {
    return matches.front();
  }
  if (matches.empty()) {
    // The positional argument is a signature's start only: an id is for `show`.
    std::string message = "no crash signature starts with \"" + prefix + "\"";
    if (looksLikeReportID(prefix)) {
      message += " (to see the report of an id: talvenor show " + prefix + ")";
    }
    throw CommandFailure(kBadInput, message);
  }
  std::string message = "signature prefix \"" + prefix +
                        "\" is ambiguous: " + std::to_string(matches.size()) +
                        " signatures start with it (";
  for (std::size_t i = 0; i < std::min(matches.size(), kSignaturesNamed); ++i) {
    message += (i == 0 ? "\"" : ", \"") + matches[i] + "\"";
  }
  message += matches.size() > kSignaturesNamed ? ", ...)" : ")";
  throw CommandFailure(kBadInput, message + "; give more of it, or --signature TEXT");
}

// The listing's lines through the store's index: only reports written since the last
// listing are read.
int plainListing(const TalvenorReportStore& store, const ReportFilter& filter) {
  const SignatureRules rules = SignatureRules::installed();
  std::vector<ListLine> lines;
  std::vector<std::optional<std::string>> submission;
  for (IndexedReport& report : indexedReportsOldestFirst(store, rules)) {
    if (filter.matches(report.filterable)) {
      submission.push_back(submissionSummary(store.url(report.line.id)));
      lines.push_back(std::move(report.line));
    }
  }
  const std::string out = listText(lines, submission);
  std::fwrite(out.data(), 1, out.size(), stdout);
  return kSuccess;
}

}  // namespace

int listCommand(const ListOptions& options) {
  const ReportFilter& filter = options.filter;
  if (filter.since && filter.until && *filter.since > *filter.until) {
    throw CommandFailure(kBadInput, "list: --since " + timestampText(*filter.since) +
                                        " is after --until " + timestampText(*filter.until));
  }
  const TalvenorReportStore store = openStore(options.location);
  const bool bySignature = options.signature || options.signaturePrefix;
  if (!options.group && !bySignature && !options.json && listIndexEnabled()) {
    return plainListing(store, filter);
  }
  std::vector<TalvenorReport> reports;
  for (TalvenorReport& report : reportsOldestFirst(store)) {
    if (filter.matches(report)) {
      reports.push_back(std::move(report));
    }
  }
  const SignatureRules rules = SignatureRules::installed();
  // Signatures are made now, by the rules as they are now, so that a changed rule regroups
  // the reports stored before it.
  std::vector<std::string> signatures;
  if (options.group || bySignature) {
    signatures.reserve(reports.size());
    for (const TalvenorReport& report : reports) {
      signatures.push_back(crashSignature(report, rules).text);
    }
  }
  if (bySignature) {
    const std::string chosen =
        options.signature
            ? *options.signature
            : signatureWithPrefix({signatures.begin(), signatures.end()}, *options.signaturePrefix);
    std::vector<TalvenorReport> ofSignature;
    std::vector<std::string> kept;
    for (std::size_t index = 0; index < reports.size(); ++index) {
      if (signatures[index] == chosen) {
        ofSignature.push_back(std::move(reports[index]));
        kept.push_back(chosen);
      }
    }
    reports = std::move(ofSignature);
    signatures = std::move(kept);
  }

  std::string out;
  if (options.group) {
    const std::vector<ReportGroup> groups = groupReports(reports, signatures);
    out = options.json ? groupsJson(groups) : groupsText(groups);
  } else if (options.json) {
    // The documents keep the text as read; only what reaches the terminal is escaped.
    out += "[";
    for (std::size_t index = 0; index < reports.size(); ++index) {
      out += (index == 0 ? "" : ",") +
             terminalJson(encodeReport(reports[index], ToolDocument{.registersHex = true}));
    }
    out += "]\n";
  } else {
    std::vector<std::optional<std::string>> submission;
    submission.reserve(reports.size());
    for (const TalvenorReport& report : reports) {
      submission.push_back(submissionSummary(store.url(report.id)));
    }
    out = listText(reports, rules, submission);
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return kSuccess;
}

}  // namespace talvenor::cli
