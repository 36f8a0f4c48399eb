#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "talvenor/crashreport/crashed_process.h"
#include "talvenor/report.h"

// Turns what a platform says about a crashed process into the report's process record:
// the signal named, the text repaired as UTF-8 and the command line bounded. Stateless.
//
// Example:
//   TalvenorReport::Process process = ProcessRecord::make(*crashed->processFacts());
namespace talvenor::ProcessRecord {

// What the command line keeps: the first 256 arguments, each cut to 4096 bytes, and no
// more than 64 KiB of them all together (the argument that reaches the budget is cut
// to what is left of it, and the ones after it are left out).
inline constexpr std::size_t maxArguments = 256;
inline constexpr std::size_t maxArgumentBytes = 4096;
inline constexpr std::size_t maxCommandLineBytes = 64 * 1024;

// The arguments as the report keeps them: repaired as UTF-8, then bounded as above. A cut
// falls between characters, so that no argument ends in half of one.
std::vector<std::string> commandLine(const std::vector<std::string>& arguments);

// The record of the facts. The signal is named by Linux's names; its address is kept
// only for a signal the kernel raised (si_code above 0), its sender only for one a
// process sent (si_code 0 or below), whatever the facts hold.
TalvenorReport::Process make(const ProcessFacts& facts);

}  // namespace talvenor::ProcessRecord
