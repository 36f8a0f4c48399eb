#pragma once

#include <memory>

#include "talvenor/crashreport/crashed_process.h"

namespace talvenor {

// An extension at the crash-report extension point: the host calls
// processCrashReport once per crashed process, on a thread of its choosing.
class CrashReporterExtension {
 public:
  virtual ~CrashReporterExtension() = default;
  virtual void processCrashReport(std::shared_ptr<const CrashedProcess> process) = 0;
};

// The entry host: hands one crashed process to a fresh instance of the extension's
// principal type, as the platform does for every crash.
template <typename Principal>
void deliverCrash(std::shared_ptr<const CrashedProcess> process) {
  Principal principal;
  principal.processCrashReport(std::move(process));
}

}  // namespace talvenor
