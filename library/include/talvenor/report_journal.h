#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "talvenor/report.h"

// A crash as the systemd journal keeps it: the fields an entry carries beside its message,
// so that `journalctl MESSAGE_ID=f3b0d99538324fceb2fcd712dc84e12f` lists every crash and
// `journalctl TALVENOR_PROGRAM=app` those of one program. The local journal gets them with
// the summary line of each capture.
//
// Example:
//   for (const auto& [name, value] : crashJournalFields(report)) { ... }
namespace talvenor {

// The message id of every crash entry: 128 bits of our own, fixed.
inline constexpr std::string_view kCrashJournalMessageId = "f3b0d99538324fceb2fcd712dc84e12f";

// The program that crashed, by name: the report's executable, else the file name of the
// process's executable path; absent when the report says neither.
std::optional<std::string> crashProgramName(const TalvenorReport& report);

// NAME and value, in this order; a fact the report does not hold is left out:
//   MESSAGE_ID            kCrashJournalMessageId
//   TALVENOR_REPORT_ID    the report's id, as its document writes it
//   TALVENOR_PROGRAM      the executable's name
//   TALVENOR_PID, TALVENOR_NAMESPACE_PID, TALVENOR_UID
//   TALVENOR_SIGNAL       the signal's name ("SIGSEGV"), else the exception's
//   TALVENOR_SIGNAL_CODE  the signal's code by its name ("SEGV_MAPERR"), else its number
//   TALVENOR_HEADLINE     the report's headline (an abort message, an uncaught exception)
//   TALVENOR_BUILD_ID     the executable's build id
//   TALVENOR_SIGNATURE    the crash's signature
//   TALVENOR_BUILD_IDS    every image's build id that the report has, apart by spaces
// Values are the report's text as it stands.
std::vector<std::pair<std::string, std::string>> crashJournalFields(const TalvenorReport& report);

}  // namespace talvenor
