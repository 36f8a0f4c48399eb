#pragma once

// The listing's index of a store: one file in the store's folder, ".list-index", that keeps
// for each report file what `list` prints and filters on, with the file's inode, size and
// times, so that a listing reads only the files that changed since the last one. A file that
// is not named "*.json" is never a report, so the store's listing never takes the index for
// one.
//
// The index is a cache and nothing else: whatever it holds is checked against the folder
// before it is used, an index that is not the user's own, or not of this form, version and
// signature rules, is ignored and made again, and a listing that cannot write it (a folder
// it may not write) lists as well without it. TALVENOR_NO_LIST_INDEX=1 in the environment
// turns it off, so that a benchmark can time the listing that decodes every report.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "report_text.h"
#include "talvenor/crash_signature.h"
#include "talvenor/report.h"
#include "talvenor/report_store.h"

namespace talvenor::cli {

// The index's name in the store's folder.
inline constexpr char kListIndexName[] = ".list-index";

// Whether listings keep and use the index: unless TALVENOR_NO_LIST_INDEX is "1".
bool listIndexEnabled();

// A report of the store as a listing needs it.
struct IndexedReport {
  // Its file's name in the store's folder.
  std::string name;
  // Its list line, made by the rules the index was made by.
  ListLine line;
  // A report that holds only what ReportFilter reads (capture time, id, the application's
  // executable, the process's pids, executable path and signal, the reason's signal name).
  TalvenorReport filterable;
};

// Every report of the store that the store's own listing gives (TalvenorReportStore::
// reports()), in the order reportsOldestFirst gives them, each read through the index:
// only files new or changed since the index was written are read and decoded.
std::vector<IndexedReport> indexedReportsOldestFirst(const TalvenorReportStore& store,
                                                     const SignatureRules& rules);

// The newest of them, read from its file and decoded in full; the next newest when that
// file no longer decodes. Absent when the store has none.
std::optional<TalvenorReport> newestIndexedReport(const TalvenorReportStore& store,
                                                  const SignatureRules& rules);

}  // namespace talvenor::cli
