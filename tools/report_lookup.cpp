// Finding stored reports as people name them on the command line, and listing them in the
// order they were captured.

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <numeric>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "commands.h"
#include "report_index.h"
#include "talvenor/foundation/file_operations.h"

namespace talvenor::cli {
namespace {

namespace fs = std::filesystem;

// The fewest hex digits a prefix must have: fewer would match most of a large store.
constexpr std::size_t kShortestPrefix = 4;
constexpr std::string_view kNewest = "last";
constexpr std::string_view kReportExtension = ".json";

// The id's 32 hex digits in lower case, without hyphens.
std::string hexDigits(const UUID& id) {
  std::string digits = id.lowercaseString();
  std::erase(digits, '-');
  return digits;
}

// The text's hex digits in lower case with its hyphens dropped, or absent when it holds
// anything else.
std::optional<std::string> prefixDigits(std::string_view text) {
  std::string digits;
  for (const char c : text) {
    if (std::isxdigit(static_cast<unsigned char>(c))) {
      digits += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else if (c != '-') {
      return std::nullopt;
    }
  }
  return digits;
}

// The id a file of the store is named for: "<id in lower case>.json", as the store names
// it; absent for any other name.
std::optional<UUID> idOfFileName(const TalvenorReportStore& store, const fs::path& name) {
  const std::string& text = name.native();
  if (!text.ends_with(kReportExtension)) {
    return std::nullopt;
  }
  const auto id =
      UUID::parse(std::string_view(text).substr(0, text.size() - kReportExtension.size()));
  if (!id || store.url(*id).filename() != name) {
    return std::nullopt;
  }
  return id;
}

// The folder as it is reached, symbolic links and "." and ".." resolved as far as it
// exists; absent when the file system will not say.
std::optional<fs::path> resolvedFolder(const fs::path& folder) {
  std::error_code error;
  fs::path resolved = fs::weakly_canonical(fs::absolute(folder, error), error);
  if (error) {
    return std::nullopt;
  }
  return resolved;
}

TalvenorReport reportAtPath(const TalvenorReportStore& store, const std::string& text) {
  const fs::path path(text);
  const auto id = idOfFileName(store, path.filename());
  if (!id) {
    throw CommandFailure(kBadInput, "not a report file: " + text +
                                        " (report files are named by the report's id: ID.json)");
  }
  // A copy elsewhere is no report of this store, and removing it would not remove one.
  std::error_code error;
  const auto folder = resolvedFolder(fs::absolute(path, error).parent_path());
  const auto storeFolder = resolvedFolder(store.directory());
  if (error || !folder || !storeFolder || *folder != *storeFolder) {
    throw CommandFailure(kBadInput,
                         text + " is not in the report directory " + store.directory().native());
  }
  return storedReport(store, *id);
}

TalvenorReport reportWithPrefix(const TalvenorReportStore& store, const std::string& text,
                                const std::string& digits) {
  if (digits.size() < kShortestPrefix) {
    throw CommandFailure(kBadInput, "report id prefix \"" + text +
                                        "\" is too short: give at least " +
                                        std::to_string(kShortestPrefix) + " hex digits");
  }
  // The file names say which ids there are; only the one report found is read.
  auto entries = files::listDirectory(store.directory());
  if (!entries && entries.error() != std::errc::no_such_file_or_directory) {
    throw CommandFailure(kBadInput, "cannot read the report directory " +
                                        store.directory().native() + ": " +
                                        entries.error().message());
  }
  std::vector<UUID> matches;
  if (entries) {
    for (const fs::path& entry : entries.value()) {
      const auto id = idOfFileName(store, entry.filename());
      if (id && hexDigits(*id).starts_with(digits)) {
        matches.push_back(*id);
      }
    }
  }
  if (matches.empty()) {
    throw CommandFailure(
        kBadInput, "no report id starts with \"" + text + "\" in " + store.directory().native());
  }
  if (matches.size() > 1) {
    throw CommandFailure(kBadInput, "report id prefix \"" + text +
                                        "\" is ambiguous: " + std::to_string(matches.size()) +
                                        " reports match; give more digits");
  }
  return storedReport(store, matches.front());
}

}  // namespace

std::vector<TalvenorReport> reportsOldestFirst(const TalvenorReportStore& store) {
  std::vector<TalvenorReport> reports = store.reports();
  // Capture times have whole seconds: within one, the files' modification times tell the
  // order they were written in (the store writes each file once, then only renames it).
  // Where even those agree, the id keeps the order the same from one listing to the next.
  std::vector<fs::file_time_type> written(reports.size(), fs::file_time_type::min());
  for (std::size_t index = 0; index < reports.size(); ++index) {
    std::error_code error;
    const auto time = fs::last_write_time(store.url(reports[index].id), error);
    if (!error) {
      written[index] = time;
    }
  }
  std::vector<std::size_t> order(reports.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(), [&](std::size_t left, std::size_t right) {
    const TalvenorReport& a = reports[left];
    const TalvenorReport& b = reports[right];
    if (a.capturedAt != b.capturedAt) {
      return a.capturedAt < b.capturedAt;
    }
    if (written[left] != written[right]) {
      return written[left] < written[right];
    }
    return a.id < b.id;
  });
  std::vector<TalvenorReport> sorted;
  sorted.reserve(reports.size());
  for (const std::size_t index : order) {
    sorted.push_back(std::move(reports[index]));
  }
  return sorted;
}

bool namesReportFile(const std::string& text) {
  return text.find('/') != std::string::npos || text.ends_with(kReportExtension);
}

TalvenorReport findReport(const TalvenorReportStore& store, const std::string& text) {
  if (text == kNewest && listIndexEnabled()) {
    auto newest = newestIndexedReport(store, SignatureRules::installed());
    if (!newest) {
      throw CommandFailure(kBadInput, "no reports in " + store.directory().native());
    }
    return std::move(*newest);
  }
  if (text == kNewest) {
    std::vector<TalvenorReport> reports = reportsOldestFirst(store);
    if (reports.empty()) {
      throw CommandFailure(kBadInput, "no reports in " + store.directory().native());
    }
    return std::move(reports.back());
  }
  if (namesReportFile(text)) {
    return reportAtPath(store, text);
  }
  if (const auto id = UUID::parse(text)) {
    return storedReport(store, *id);
  }
  if (const auto digits = prefixDigits(text); digits && !digits->empty()) {
    return reportWithPrefix(store, text, *digits);
  }
  throw CommandFailure(kBadInput, "not a report id: \"" + text +
                                      "\" (give an id, its first 4 or more hex digits, a report "
                                      "file or \"last\")");
}

}  // namespace talvenor::cli
