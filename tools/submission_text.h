#pragma once

// How a report's submission state reads in `list` and `show`.

#include <filesystem>
#include <optional>
#include <string>

namespace talvenor::cli {

// One word for the report's state at all its destinations: "sent", "pending", "held",
// "refused", "dropped", or, where they differ, each with its count ("sent 1, pending 1").
// Absent where the report has no state (no destination was configured when it was captured).
std::optional<std::string> submissionSummary(const std::filesystem::path& reportPath);

// "Submission:" and one line per destination: its kind and redacted URL, its state, and
// what goes with it (the server's id and time, the next try, the reason); empty without a
// state.
std::string submissionText(const std::filesystem::path& reportPath);

}  // namespace talvenor::cli
