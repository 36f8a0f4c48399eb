#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "talvenor/crash_signature.h"
#include "talvenor/crashreport/crashed_process.h"
#include "talvenor/oslog/logger.h"
#include "talvenor/report.h"
#include "talvenor/report_store.h"

namespace talvenor {

// Runs one capture from start to end: builds the report of a crashed process, logs a
// one-line summary, and stores the report. The only component that logs.
//
// Example:
//   TalvenorReporter reporter(store, "com.example.CrashReporter");
//   std::optional<TalvenorReport> written = reporter.process(crashedProcess);
class TalvenorReporter {
 public:
  // A reporter with frame and thread limits of 256 and a logger with that subsystem and
  // the category "extension".
  TalvenorReporter(TalvenorReportStore store, std::string logSubsystem);
  // The same with a logger of the caller's.
  TalvenorReporter(TalvenorReportStore store, Logger log);

  const TalvenorReportStore& store() const { return store_; }
  const Logger& log() const { return log_; }

  std::ptrdiff_t frameLimit = 256;
  std::ptrdiff_t threadLimit = 256;
  // When set, the report of a process whose platform tells its facts (a Linux capture)
  // carries its signature by these rules. A saved crashed process's report never does: it
  // stays the document it has always been.
  std::optional<SignatureRules> signatureRules;

  // The report of the crashed process, without logging or writing it. Never fails.
  TalvenorReport report(const std::shared_ptr<const CrashedProcess>& process) const;

  // Builds, logs and writes the report; the written report, or absent when writing
  // failed (the failure is logged, not raised).
  std::optional<TalvenorReport> process(const std::shared_ptr<const CrashedProcess>& process) const;

  // Logs the report's one-line summary at the default level, composing it only when that
  // level is enabled. What process() logs before writing; public so that the line can be
  // checked against a report of known values.
  static void logSummary(const Logger& log, const TalvenorReport& report);

 private:
  TalvenorReportStore store_;
  Logger log_;
};

}  // namespace talvenor
