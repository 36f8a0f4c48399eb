#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <vector>

#include "talvenor/foundation/uuid.h"
#include "talvenor/report.h"

namespace talvenor {

// Raised by TalvenorReportStore::write when a report cannot be stored; what() says
// which step failed, on which path, and why.
class ReportStoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A directory of crash reports, one JSON document per report, named by the report's id
// in lower case with the extension "json".
//
// Example:
//   auto store = TalvenorReportStore::inAppGroup("group.com.example.app", "CrashReports");
//   if (store) {
//     for (const TalvenorReport& report : store->reports()) {  // oldest first
//       show(report);
//       store->remove(report);
//     }
//   }
class TalvenorReportStore {
 public:
  // The most a report file may weigh to be read: 1 GiB. A capture writes at most 256
  // threads of 256 frames; with every frame an inline chain of four symbols, each with a
  // 1 KiB C++ name and a 256-byte file path, that report encodes to 342 MiB, and real
  // reports, most of whose frames have short chains and names, are far smaller. A file
  // three times larger than that was not written by a capture; reading it would only cost
  // memory, and a file claiming terabytes (a sparse one) could not be held at all.
  static constexpr std::size_t maximumFileSize = std::size_t{1} << 30;

  // A store on `directory`; nothing is touched on disk.
  explicit TalvenorReportStore(std::filesystem::path directory);

  // A store on `path` inside the container of an application group, or absent when the
  // group has no container. `path` is appended as it stands; the directory is not
  // created here.
  static std::optional<TalvenorReportStore> inAppGroup(std::string_view appGroup,
                                                       std::string_view path);

  const std::filesystem::path& directory() const { return directory_; }

  // Where the report with this id is (or would be) stored.
  std::filesystem::path url(const UUID& id) const;

  // Stores the report: creates the directory when missing, encodes the report, writes
  // it whole under a ".partial" name and moves it over the final name. Throws
  // ReportStoreError (or ReportEncodingError) on failure; the final name then keeps
  // what it held before.
  //
  // Only the writer's own may lead to the report: the directory's path is walked one
  // folder at a time, and a folder on the way (the directory included) that belongs to
  // neither the effective user nor root, or a symbolic link that does not, is refused
  // with a ReportStoreError saying so. The report file is written and moved relative to
  // the folder opened, so swapping a folder of the path meanwhile moves nothing. Report
  // files are of mode 0600 and the folders the store makes of mode 0700, whatever the
  // umask; a folder that exists keeps its mode.
  //
  // A write cut short (the process killed, the machine stopped) never leaves part of a
  // document under the final name. It may leave its hidden temporary file or the
  // ".partial" file behind; neither is ever listed, and the store does not delete them,
  // since nothing tells one left by a dead writer from one another process is writing
  // now. The next write of the same report replaces its ".partial" file.
  void write(const TalvenorReport& report) const;

  // Every readable report of the directory, earliest capture first. Files that are not
  // named "*.json", cannot be read, are no regular files, weigh more than
  // maximumFileSize or do not decode are skipped silently; none of them stops the
  // listing of the others.
  std::vector<TalvenorReport> reports() const;

  // Deletes the report's file, and its minidump (ID.dmp), submission state (ID.submission)
  // and lock (ID.lock) beside it where there are some; a missing file or any other error is
  // ignored.
  void remove(const TalvenorReport& report) const noexcept;

  // Starts the installed sender for this store (talvenor_submit_pending): the reports the
  // settings allow to leave go to their destinations, in a process of its own. Empty when
  // it was started, else why not.
  std::error_code submitPending() const noexcept;

 private:
  std::filesystem::path directory_;
};

}  // namespace talvenor
