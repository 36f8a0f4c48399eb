#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "talvenor/foundation/property_list.h"

namespace talvenor {

class TalvenorReportStore;

// Where crash reports go: an application group whose shared container holds them, and
// a directory inside that container, both named by keys of a bundle's information
// dictionary.
//
// Example:
//   CrashReportLocations::InfoKeys keys{"OrvelleCrashAppGroup", "OrvelleCrashDirectory"};
//   if (auto location = CrashReportLocations::make(info, keys)) {
//     std::optional<std::filesystem::path> reports = location->directory();
//   }
struct CrashReportLocations {
  // The names of the two information-dictionary keys.
  struct InfoKeys {
    std::string appGroup;
    std::string directory;

    friend bool operator==(const InfoKeys&, const InfoKeys&) = default;
  };

  std::string appGroup;
  std::string groupRelativePath;

  // The location the dictionary names, or absent when it is empty or either key is
  // missing or not text. Both values are taken exactly as stored.
  static std::optional<CrashReportLocations> make(const InfoDictionary& info, const InfoKeys& keys);

  // The store at the location the dictionary names, or absent when there is no location
  // or its group has no container. (Provided by the DenholtCrashEngine library.)
  static std::optional<TalvenorReportStore> store(const InfoKeys& keys, const InfoDictionary& info);

  // The report directory inside the group's container, or absent when the group has no
  // container.
  std::optional<std::filesystem::path> directory() const;
  // The report directory inside the given container.
  std::filesystem::path directory(const std::filesystem::path& container) const;

  friend bool operator==(const CrashReportLocations&, const CrashReportLocations&) = default;
};

}  // namespace talvenor
