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

// After a report is stored at `reportPath` (its minidump, when asked for, beside it): records
// its state at each destination and, with consent, starts one detached `talvenor submit`
// for its store, which runs as this process does (the report's owner). Costs a line on
// standard error (prefixed with `tool`) when something fails, never the report. With
// `machineSettings`, the sender reads the machine's settings, as the capture did.
void submitAfterCapture(const submission::SenderSettings& settings,
                        const std::filesystem::path& reportPath, const char* tool,
                        bool machineSettings = false);

// `before` (the minidump's writing, say), then submitAfterCapture: what a live capture does
// once the crashed process is let go. `settings` must outlive the work.
live::AfterRelease thenSubmit(live::AfterRelease before, const submission::SenderSettings& settings,
                              std::filesystem::path reportPath, const char* tool);

}  // namespace talvenor::cli
