#include "submission_text.h"

#include <map>
#include <string_view>

#include "report_text.h"
#include "talvenor/foundation/terminal_text.h"
#include "talvenor/submission/submission_state.h"

namespace talvenor::cli {
namespace {

using submission::Status;

std::optional<submission::SubmissionState> stateOf(const std::filesystem::path& reportPath,
                                                   std::string& why) {
  auto state = submission::readSubmissionState(submission::stateBeside(reportPath), why);
  if (state && state->destinations.empty()) {
    return std::nullopt;
  }
  return state;
}

std::string_view wordFor(Status status) {
  switch (status) {
    case Status::sent:
      return "sent";
    case Status::pending:
    case Status::failed:
      return "pending";
    case Status::held:
      return "held";
    case Status::final:
      return "refused";
    case Status::dropped:
      return "dropped";
  }
  return "pending";
}

}  // namespace

std::optional<std::string> submissionSummary(const std::filesystem::path& reportPath) {
  std::string why;
  const auto state = stateOf(reportPath, why);
  if (!state) {
    return why.empty() ? std::nullopt : std::optional<std::string>("unreadable state");
  }
  std::map<std::string_view, unsigned> counts;
  for (const auto& [key, destination] : state->destinations) {
    ++counts[wordFor(destination.status)];
  }
  if (counts.size() == 1) {
    return std::string(counts.begin()->first);
  }
  std::string text;
  for (const std::string_view word : {"sent", "pending", "held", "refused", "dropped"}) {
    if (const auto found = counts.find(word); found != counts.end()) {
      text += (text.empty() ? "" : ", ") + std::string(word) + " " + std::to_string(found->second);
    }
  }
  return text;
}

std::string submissionText(const std::filesystem::path& reportPath) {
  std::string why;
  const auto state = stateOf(reportPath, why);
  if (!state) {
    return why.empty() ? "" : "\nSubmission: unreadable (" + terminalText(why) + ")\n";
  }
  std::string out = "\nSubmission:\n";
  for (const auto& [key, at] : state->destinations) {
    out += "  " + terminalText(at.shown) + ": " + std::string(wordFor(at.status));
    switch (at.status) {
      case Status::sent:
        if (at.sentAt) {
          out += " " + timestampText(*at.sentAt);
        }
        if (at.serverId && !at.serverId->empty()) {
          out += " as " + terminalText(*at.serverId);
        }
        break;
      case Status::failed:
        out += ", " + std::to_string(at.attempts) + " tries";
        if (at.nextTry) {
          out += ", the next at " + timestampText(*at.nextTry);
        }
        break;
      default:
        break;
    }
    if (at.reason && at.status != Status::sent) {
      out += " (" + terminalText(*at.reason) + ")";
    }
    out += "\n";
  }
  return out;
}

}  // namespace talvenor::cli
