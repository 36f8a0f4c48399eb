#pragma once

// Minidumps beside the reports a live capture stores (the crash handler's and `run
// --trace`'s): what is asked for, read once per process, and the copy made while the crashed
// process is held, written once it has been let go.

#include <filesystem>

#include "settings.h"
#include "talvenor/crashreport/crashed_process.h"
#include "talvenor/linux/supervisor.h"
#include "talvenor/minidump/minidump_writer.h"
#include "talvenor/report.h"

namespace talvenor::cli {

// Set by `talvenor run --minidump` for the program's crash handler processes.
inline constexpr const char* kMinidumpVariable = "TALVENOR_MINIDUMP";

struct MinidumpRequest {
  bool write = false;
  bool environment = false;
  minidump::MachineFacts machine;

  // What `settings` ask for, or `asked` (a command's --minidump); the machine's facts read
  // now when a minidump is to be written.
  static MinidumpRequest of(const Settings& settings, bool asked);
};

// Copies the minidump of `process`, whose report `report` is stored at `reportPath`, and
// returns the writing of it beside the report, with one line on standard error (prefixed
// with `tool`) should it fail. Nothing when `request` asks for no minidump.
live::AfterRelease minidumpAfterRelease(const MinidumpRequest& request,
                                        const CrashedProcess& process, const TalvenorReport& report,
                                        const std::filesystem::path& reportPath, const char* tool);

}  // namespace talvenor::cli
