/*
 * Goes from dictionary to report store by way of make, leaving the group's container to inAppGroup
 * instead of resolving a directory here.
 */
#include "talvenor/locations/crash_report_locations.h"
#include "talvenor/report_store.h"

namespace talvenor {

std::optional<TalvenorReportStore> CrashReportLocations::store(const InfoKeys& keys,
                                                               const InfoDictionary& info) {
  auto location = make(info, keys);
  if (!location) {
    return std::nullopt;
  }
  return TalvenorReportStore::inAppGroup(location->appGroup, location->groupRelativePath);
}

}  // namespace talvenor
