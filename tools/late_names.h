#pragma once

// Names later, as the capture tools start it: after a report is stored with frames that
// have no names, a detached `talvenor symbolicate --after-capture` asks the debuginfod
// servers for its images' debug files within a deadline and rewrites the report with what
// came, then starts the sender; neither the crashed process, nor the kernel, nor
// `talvenor run` waits for it.

#include <filesystem>
#include <string>
#include <vector>

#include "settings.h"

namespace talvenor::cli {

// The debuginfod servers this process asks: DEBUGINFOD_URLS when it may take its
// environment and sets it, else the settings' `debuginfod-urls`. A privileged capture, and
// any run by root, asks none unless the settings allow the network (`network = true`).
std::vector<std::string> debuginfodServers(const Settings& settings, bool privileged);

// Starts the detached names-later process for the report at `reportPath`, which lacks
// names, when a debuginfod server is named; it also starts the sender once it is done when
// `thenSubmit`. True when it was started (the caller then leaves the sender to it).
bool startNamesLater(const Settings& settings, bool privileged,
                     const std::filesystem::path& reportPath, bool thenSubmit, const char* tool);

}  // namespace talvenor::cli
