#include "talvenor/minidump/report_minidump.h"

#include <algorithm>
#include <cstddef>
#include <vector>

#include "talvenor/minidump/minidump_writer.h"

namespace talvenor::minidump {

std::filesystem::path besideReport(const std::filesystem::path& reportPath) {
  std::filesystem::path path = reportPath;
  return path.replace_extension(".dmp");
}

bool writeBesideReport(const CrashedProcess& process, const TalvenorReport& report,
                       const std::filesystem::path& reportPath, std::string& why) {
  Options options;
  const auto crashed = std::find_if(report.threads.begin(), report.threads.end(),
                                    [](const TalvenorReport::Thread& t) { return t.isCrashed; });
  if (crashed != report.threads.end()) {
    options.crashedThread = static_cast<std::size_t>(crashed - report.threads.begin());
  }
  if (const auto headline = report.headline()) {
    options.annotations["headline"] = *headline;
  }
  if (report.signature) {
    options.annotations["signature"] = *report.signature;
  }
  const std::vector<std::byte> bytes = writeMinidump(process, options);
  if (bytes.empty()) {
    why = "it does not fit in the minidump's size limit";
    return false;
  }
  return writeMinidumpFile(besideReport(reportPath), bytes, 0600, why);
}

}  // namespace talvenor::minidump
