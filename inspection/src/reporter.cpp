#include "talvenor/inspection/reporter.h"

#include <exception>
#include <utility>

#include "talvenor/foundation/bundle.h"
#include "talvenor/inspection/exception_names.h"
#include "talvenor/inspection/report_builder.h"
#include "talvenor/report_journal.h"

namespace talvenor {
namespace {

// The builder's symbolication, answered by the crashed process. The adapter holds the
// process, so it stays alive for as long as the builder may call it.
TalvenorReportBuilder::Symbolicate symbolicationAdapter(
    std::shared_ptr<const CrashedProcess> process) {
  return [process = std::move(process)](const std::vector<std::uint64_t>& addresses) {
    std::vector<std::vector<TalvenorReport::Symbol>> lists;
    const auto frames = process->symbolicateAddresses(addresses);
    lists.reserve(frames.size());
    for (const auto& inner : frames) {
      // Added before the inner loop so that an address without symbols still gets an empty list
      // and the later lists keep their positions.
      std::vector<TalvenorReport::Symbol>& symbols = lists.emplace_back();
      symbols.reserve(inner.size());
      for (const SymbolicatedFrame& frame : inner) {
        symbols.push_back(
            {frame.symbol, frame.symbolOffset, frame.sourceFile, frame.sourceLine, frame.isInline});
      }
    }
    return lists;
  };
}

}  // namespace

void TalvenorReporter::logSummary(const Logger& log, const TalvenorReport& report) {
  if (!log.isEnabled(LogLevel::Default)) {
    return;
  }
  const std::string termination =
      report.reason.terminationReason ? report.reason.terminationReason->name() : std::string();
  const std::string headline = report.headline().value_or(std::string());
  const unsigned long long footprintKB = report.memoryFootprintBytes.value_or(0) >> 10;
  // A structured log keeps the crash's facts beside the line (the journal's fields).
  log.logWithFields(
      LogLevel::Default, crashJournalFields(report),
      "Crash: %{public}s %{public}s %{public}s; %ld threads in %{public}f ms, footprint "
      "%{public}llu KB",
      report.reason.exceptionName.c_str(), termination.c_str(), headline.c_str(),
      static_cast<long>(report.threads.size()), report.elapsedMilliseconds, footprintKB);
}

TalvenorReporter::TalvenorReporter(TalvenorReportStore store, std::string logSubsystem)
    : TalvenorReporter(std::move(store), Logger(std::move(logSubsystem), "extension")) {}

TalvenorReporter::TalvenorReporter(TalvenorReportStore store, Logger log)
    : store_(std::move(store)), log_(std::move(log)) {}

TalvenorReport TalvenorReporter::report(
    const std::shared_ptr<const CrashedProcess>& process) const {
  const CrashReason reason = process->reason();
  std::vector<TalvenorReportBuilder::Image> images;
  for (BinaryImageInfo& info : process->binaryImages()) {
    images.push_back({std::move(info.path), info.uuid, info.baseAddress, info.size,
                      std::move(info.buildID), std::move(info.fileNotUsed), info.fileDeleted});
  }
  TalvenorReportBuilder builder(TaskMemory(process->corpsePort()), std::move(images),
                                ExceptionNames::reason(reason.exception, reason.codes),
                                symbolicationAdapter(process));
  builder.frameLimit = frameLimit;
  builder.threadLimit = threadLimit;
  builder.bundleInfo =
      [process](const std::filesystem::path& directory) -> std::optional<InfoDictionary> {
    auto bundle = Bundle::open(process->localPath(directory));
    return bundle ? bundle->infoDictionary() : std::nullopt;
  };
  builder.localPath = [process](const std::filesystem::path& path) {
    return process->localPath(path);
  };
  builder.unwoundStack = [process](std::size_t thread, std::size_t limit) {
    return process->unwindStack(thread, limit);
  };
  builder.nativeRegisters = [process](std::size_t thread) {
    return process->nativeRegisters(thread);
  };
  builder.processFacts = process->processFacts();
  TalvenorReport built = builder.build();
  if (signatureRules && built.process) {
    std::string signature = crashSignatureText(built, *signatureRules);
    if (!signature.empty()) {
      built.signature = std::move(signature);
    }
  }
  return built;
}

// The summary is logged before the write, so it appears even when storing fails. A failed write
// gives an absent result although the report was built. Only exceptions from the write are caught
// here; one thrown while building or logging reaches the caller.
std::optional<TalvenorReport> TalvenorReporter::process(
    const std::shared_ptr<const CrashedProcess>& process) const {
  TalvenorReport built = report(process);
  logSummary(log_, built);
  try {
    store_.write(built);
  } catch (const std::exception& error) {
    if (log_.isEnabled(LogLevel::Error)) {
      log_.log(LogLevel::Error, "Could not write the crash report: %{public}s", error.what());
    }
    return std::nullopt;
  }
  return built;
}

}  // namespace talvenor
