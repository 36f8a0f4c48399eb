#pragma once

#include "talvenor/locations/crash_report_locations.h"

namespace talvenor::OrvelleCrashEngine {

// The information-dictionary keys that name the extension's report location.
inline const CrashReportLocations::InfoKeys keys{"OrvelleCrashAppGroup", "OrvelleCrashDirectory"};

}  // namespace talvenor::OrvelleCrashEngine
