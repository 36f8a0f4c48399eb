#pragma once

// The store is the queue: each report's submission state, per destination, kept beside it
// (ID.submission beside ID.json, never taken for a report by the listing), written
// atomically. A destination is known by its kind and URL; the file keeps a key made from
// them and the URL with its secrets redacted, never the secrets themselves.

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace talvenor::submission {

using Clock = std::chrono::system_clock;
using Time = Clock::time_point;

enum class Status {
  pending,  // not tried yet, or to be tried again (see failed)
  sent,     // the server took it: its id for the crash and when
  failed,   // tried and to be tried again at nextTry
  held,     // not sent for lack of consent (submit = false when it was captured)
  final,    // refused by the server for good (a 4xx other than 408 and 429)
  dropped,  // left out by a limit, which `reason` names
};

// "pending", "sent", ... as the file and the tool's text say them.
std::string_view statusName(Status status);
std::optional<Status> statusNamed(std::string_view name);

struct DestinationState {
  Status status = Status::pending;
  // The destination as it may be shown: its kind and its URL with secrets redacted.
  std::string shown;
  unsigned attempts = 0;
  std::optional<Time> lastTry;
  std::optional<Time> nextTry;          // failed: not before then
  std::optional<std::string> serverId;  // sent: the body of the server's answer, trimmed
  std::optional<Time> sentAt;
  std::optional<long> httpStatus;     // the last answer's status
  std::optional<std::string> reason;  // failed, final, held, dropped: why, in a few words
};

struct SubmissionState {
  // By destinationKey.
  std::map<std::string, DestinationState> destinations;
};

// A destination's key: its kind and a digest of its kind and URL, from which the URL's
// secrets cannot be read back ("minidump-upload-3f2a9c01d4e5b6a7").
std::string destinationKey(std::string_view kind, std::string_view url);

// ID.submission beside the report ID.json.
std::filesystem::path stateBeside(const std::filesystem::path& reportPath);

// The state in the file at `path`: empty when there is no file; absent, with the reason in
// `why`, when the file cannot be read or is not a state file (a regular file, not reached
// through a symbolic link, of at most 1 MiB of strict JSON). Its times are whole seconds.
std::optional<SubmissionState> readSubmissionState(const std::filesystem::path& path,
                                                   std::string& why);

// Writes the state atomically (a temporary file beside it, renamed over it), mode 0600;
// false with the reason in `why`.
bool writeSubmissionState(const std::filesystem::path& path, const SubmissionState& state,
                          std::string& why);

}  // namespace talvenor::submission
