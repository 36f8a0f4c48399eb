#include "report_minidumps.h"

#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include "talvenor/minidump/report_minidump.h"

namespace talvenor::cli {

MinidumpRequest MinidumpRequest::of(const Settings& settings, bool asked) {
  MinidumpRequest request;
  request.write = asked || settings.minidump.value;
  request.environment = settings.minidumpEnvironment.value;
  if (request.write) {
    request.machine = minidump::machineFacts();
  }
  return request;
}

live::AfterRelease minidumpAfterRelease(const MinidumpRequest& request,
                                        const CrashedProcess& process, const TalvenorReport& report,
                                        const std::filesystem::path& reportPath, const char* tool) {
  if (!request.write) {
    return {};
  }
  auto copy = std::make_shared<minidump::MinidumpCopy>(
      minidump::copyForReport(process, report, request.machine, request.environment));
  return [copy = std::move(copy), reportPath, id = report.id.lowercaseString(), tool] {
    std::string why;
    if (!minidump::writeBesideReport(*copy, reportPath, why)) {
      std::fprintf(stderr, "%s: no minidump for report %s: %s\n", tool, id.c_str(), why.c_str());
    }
  };
}

}  // namespace talvenor::cli
