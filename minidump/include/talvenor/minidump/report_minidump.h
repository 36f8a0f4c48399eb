#pragma once

// The minidump that goes with a stored report: written beside it (ID.dmp beside ID.json),
// after it, from the same crashed process the report was made from.

#include <filesystem>
#include <string>

#include "talvenor/crashreport/crashed_process.h"
#include "talvenor/minidump/minidump_writer.h"
#include "talvenor/report.h"

namespace talvenor::minidump {

// The minidump's path for the report at `reportPath`.
std::filesystem::path besideReport(const std::filesystem::path& reportPath);

// What the minidump of `process`, which `report` was made from, needs of it, copied now
// (while the process is held): its crashed thread the report's; its annotations the report's
// headline, signature and crumbs, and each image's crash annotations; the environment only
// when `environment` says so.
MinidumpCopy copyForReport(const CrashedProcess& process, const TalvenorReport& report,
                           const MachineFacts& machine, bool environment);

// Writes the minidump beside the report at `reportPath`, mode 0600. False, with the reason
// in `why`, when none was written.
bool writeBesideReport(const MinidumpCopy& copy, const std::filesystem::path& reportPath,
                       std::string& why);

}  // namespace talvenor::minidump
