#pragma once

// The minidump that goes with a stored report: written beside it (ID.dmp beside ID.json),
// after it, from the same crashed process the report was made from.

#include <filesystem>
#include <string>

#include "talvenor/crashreport/crashed_process.h"
#include "talvenor/report.h"

namespace talvenor::minidump {

// The minidump's path for the report at `reportPath`.
std::filesystem::path besideReport(const std::filesystem::path& reportPath);

// Writes the minidump of `process`, which `report` was made from and stored at
// `reportPath`, beside it, mode 0600: its crashed thread the report's, its annotations the
// report's headline and signature. False, with the reason in `why`, when none was written.
bool writeBesideReport(const CrashedProcess& process, const TalvenorReport& report,
                       const std::filesystem::path& reportPath, std::string& why);

}  // namespace talvenor::minidump
