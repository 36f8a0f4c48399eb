/*
 * Turns two text entries of an information dictionary into a location, then resolves that location
 * to a directory by looking up the group's container and appending the stored relative path to it.
 */
#include "talvenor/locations/crash_report_locations.h"

#include "talvenor/foundation/containers.h"

namespace talvenor {

std::optional<CrashReportLocations> CrashReportLocations::make(const InfoDictionary& info,
                                                               const InfoKeys& keys) {
  if (info.empty()) {
    return std::nullopt;
  }
  auto appGroup = textEntry(info, keys.appGroup);
  if (!appGroup) {
    return std::nullopt;
  }
  auto path = textEntry(info, keys.directory);
  if (!path) {
    return std::nullopt;
  }
  return CrashReportLocations{std::move(*appGroup), std::move(*path)};
}

std::optional<std::filesystem::path> CrashReportLocations::directory() const {
  // Looked up again on every call, since the location keeps only the group's name and the relative
  // path.
  auto container = containers::containerURL(appGroup);
  if (!container) {
    return std::nullopt;
  }
  return directory(*container);
}

std::filesystem::path CrashReportLocations::directory(
    const std::filesystem::path& container) const {
  return containers::appendingPath(container, groupRelativePath);
}

}  // namespace talvenor
