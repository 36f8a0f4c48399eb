#pragma once

// Submission as the capture tools start it: the sender's settings made from the tool's, and
// what follows each stored report (its state at every destination recorded, one detached
// sender started for its store).

#include <filesystem>

#include "settings.h"
#include "talvenor/linux/supervisor.h"
#include "talvenor/submission/sender.h"

namespace talvenor::cli {

// The sender's settings: the destinations (with their URLs' secrets redacted for showing),
// consent, the retry times and limits.
submission::SenderSettings senderSettings(const Settings& settings);

// The talvenor executable that sends: this one, or, from the handler process, the one the
// build or the installation lays beside it.
std::filesystem::path senderTool();

// What follows each capture, read once: the settings, the sender's, and whether the
// capture is privileged (it then reads the machine's settings only, and asks no debuginfod
// server unless they allow the network).
struct CaptureFollowUp {
  Settings settings;
  submission::SenderSettings sender;
  bool privileged = false;

  static CaptureFollowUp of(Settings settings, bool privileged);
};

// After a report is stored at `reportPath` (its minidump, when asked for, beside it): records
// its state at each destination; then, when it `lacksNames` that a debuginfod server could
// give, starts the detached names-later process, which starts the sender once done; else,
// with consent, starts one detached `talvenor submit` for its store. Both run as this
// process does (the report's owner) with the settings it read. Costs a line on standard
// error (prefixed with `tool`) when something fails, never the report.
void followUpCapture(const CaptureFollowUp& followUp, bool lacksNames,
                     const std::filesystem::path& reportPath, const char* tool);

// `before` (the minidump's writing, say), then followUpCapture: what a live capture does
// once the crashed process is let go. `followUp` must outlive the work.
live::AfterRelease thenFollowUp(live::AfterRelease before, const CaptureFollowUp& followUp,
                                bool lacksNames, std::filesystem::path reportPath,
                                const char* tool);

// Starts the detached `talvenor submit --after-capture` for the store of `reportPath`.
void startSender(const std::filesystem::path& reportPath, bool machineSettings, const char* tool);

}  // namespace talvenor::cli
