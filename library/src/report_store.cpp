#include "talvenor/report_store.h"

#include <algorithm>
#include <string>
#include <system_error>
#include <utility>

#include "talvenor/foundation/containers.h"
#include "talvenor/foundation/file_operations.h"
#include "talvenor/foundation/folder.h"
#include "talvenor/report_json.h"
#include "talvenor/report_submission.h"

namespace talvenor {
namespace {

// "<what> <path>: <reason>", e.g. "Could not create the report directory /a/b: Not a
// directory".
[[noreturn]] void fail(std::string_view what, const std::filesystem::path& path,
                       std::error_code error) {
  std::string message(what);
  message += ' ';
  message += path.native();
  message += ": ";
  message += error.message();
  throw ReportStoreError(message);
}

}  // namespace

TalvenorReportStore::TalvenorReportStore(std::filesystem::path directory)
    : directory_(std::move(directory)) {}

std::optional<TalvenorReportStore> TalvenorReportStore::inAppGroup(std::string_view appGroup,
                                                                   std::string_view path) {
  const auto container = containers::containerURL(appGroup);
  if (!container) {
    return std::nullopt;
  }
  return TalvenorReportStore(containers::appendingPath(*container, path));
}

std::filesystem::path TalvenorReportStore::url(const UUID& id) const {
  return directory_ / (id.lowercaseString() + ".json");
}

void TalvenorReportStore::write(const TalvenorReport& report) const {
  // Every write opens the directory anew: the host application may have removed it. The
  // writer may have rights its owners lack (root writing a user's report): the walk
  // follows no link and enters no folder that someone else controls, and all that
  // follows is relative to the folder it opened.
  auto folder = files::Folder::open(directory_, {.create = true});
  if (!folder) {
    fail("Could not create the report directory", directory_, folder.error());
  }
  const std::string finalName = report.id.lowercaseString() + ".json";
  const std::string partialName = finalName + ".partial";
  // Encoded straight into the file: a large report is never held whole in memory.
  if (const std::error_code error = folder.value().writeAtomically(
          partialName,
          [&report](const files::WritePiece& write) { encodeReport(report, write); })) {
    fail("Could not write the report file", directory_ / partialName, error);
  }
  // A partial file left by a failed move is never listed; the next write of the same
  // report replaces it.
  if (const std::error_code error = folder.value().rename(partialName, finalName)) {
    fail("Could not move the report file " + (directory_ / partialName).native() + " to",
         directory_ / finalName, error);
  }
}

std::vector<TalvenorReport> TalvenorReportStore::reports() const {
  auto entries = files::listDirectory(directory_);
  if (!entries) {
    return {};
  }
  std::vector<TalvenorReport> reports;
  for (const std::filesystem::path& entry : entries.value()) {
    if (entry.extension() != ".json") {
      continue;
    }
    // One file that cannot be read, is too large or is no regular file is passed over;
    // the others are still listed.
    const auto contents = files::readFile(entry, maximumFileSize);
    if (!contents) {
      continue;
    }
    // The buffer's spare capacity lets the decoder parse it in place.
    const std::string& bytes = contents.value();
    if (auto report = decodeReport(bytes.data(), bytes.size(), bytes.capacity())) {
      reports.push_back(std::move(*report));
    }
  }
  std::stable_sort(reports.begin(), reports.end(),
                   [](const TalvenorReport& left, const TalvenorReport& right) {
                     return left.capturedAt < right.capturedAt;
                   });
  return reports;
}

void TalvenorReportStore::remove(const TalvenorReport& report) const noexcept {
  // Nothing to tell the caller: a report that is already gone is what it asked for.
  try {
    const std::filesystem::path path = url(report.id);
    static_cast<void>(files::removeFile(path));
    // The report's minidump and its submission state, where they were written beside it,
    // go with it.
    for (const char* beside : {".dmp", ".submission", ".lock"}) {
      std::filesystem::path other = path;
      static_cast<void>(files::removeFile(other.replace_extension(beside)));
    }
  } catch (...) {
    // Only the allocation of the path can throw; the report stays where it was.
  }
}

std::error_code TalvenorReportStore::submitPending() const noexcept {
  const int error = talvenor_submit_pending(directory_.c_str());
  return error == 0 ? std::error_code() : std::error_code(error, std::system_category());
}

}  // namespace talvenor
