#pragma once

// The sender: sends a store's reports on to the destinations the settings name, one sender
// per store at a time (StoreLock). The store is the queue: every report's state per
// destination lies beside it (submission_state.h), and each try's outcome is written there
// before the next try starts, so that a sender killed at any point loses nothing (the next
// one sends again what had no answer written, under the same report id) and a refusal or a
// limit is said once and kept.
//
// What leaves the machine is the report as redactedForSubmission makes it and the minidump
// as redactedMinidump makes it: command-line secrets redacted, no environment unless the
// settings allow it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "talvenor/submission/delivery_policy.h"
#include "talvenor/submission/submission_state.h"
#include "talvenor/submission/transport.h"

namespace talvenor::submission {

struct SenderDestination {
  // "minidump-upload" or "journal".
  std::string kind;
  // As configured, secrets and all: given to the transport only, never logged or stored.
  std::string url;
  // The URL with its secrets redacted, for logs, the state files and the tool's text.
  std::string shown;
  bool gzip = false;
};

struct SenderSettings {
  // Consent: with it, a report is pending at every destination once captured; without it,
  // held until it is named.
  bool consent = false;
  std::vector<SenderDestination> destinations;
  // Whether the crashed process's environment may leave the machine (in the minidump).
  bool environment = false;
  RetryPolicy retry;
  TransferLimits transfer;
  // At most this many reports of one signature go to a destination in a UTC day; the rest
  // are dropped, counted, and the count goes with the next one sent.
  unsigned perSignaturePerDay = 10;
  // What waits to be sent: older reports are dropped, and, past the bytes, the oldest ones.
  std::chrono::seconds maxWaitingAge{30 * 24 * 3600};
  std::uint64_t maxWaitingBytes = std::uint64_t{512} << 20;
  // The store's own limit: past it, the oldest reports sent to every destination are
  // removed (each said in a line); one not yet sent never is, and the line says so.
  std::uint64_t maxStoreBytes = std::uint64_t{1} << 30;
  // The largest report a journal entry carries whole; a larger one goes without its
  // TALVENOR_REPORT field, its size in TALVENOR_REPORT_BYTES.
  std::size_t journalReportBytes = 256 * 1024;
  // Called at each step of a try ("sending", "answered": after the answer, before the state
  // is written), for tests that end the sender there.
  std::function<void(std::string_view step)> step;
};

// Records a report just captured as pending at every destination (with consent) or held
// (without). False, with the reason in `why`, when its state could not be written.
bool recordCapture(const std::filesystem::path& reportPath, const SenderSettings& settings,
                   std::string& why);

struct SendRequest {
  // Reports named by their paths: tried now whatever their state but sent and final, held
  // ones too (naming one is consent for it), dropped ones again.
  std::vector<std::filesystem::path> named;
  // Whether the store's other reports are tried too.
  bool wholeStore = true;
  // Whether a failed report waits out its backoff (the sender started after a capture, and
  // --watch); a sender run by hand tries every pending report now. The server's own wishes
  // (Retry-After, rate limits) are honoured either way.
  bool waitOutBackoff = true;
  // Print what would be sent, send nothing, change nothing.
  bool dryRun = false;
};

struct SendResult {
  unsigned sent = 0;
  // Still to be sent: failed, waiting, or not tried for a server's wish or an error.
  unsigned pending = 0;
  unsigned held = 0;
  unsigned refused = 0;  // final
  unsigned dropped = 0;
  // Another sender holds the store.
  bool busy = false;
  // The earliest time a report waits for, when one does.
  std::optional<Time> nextDue;
};

// Sends the store's reports at `store` as `request` asks. `log` gets each line worth
// telling (a refusal, a drop, a report held, a state that could not be written); `print`
// the dry run's text.
SendResult sendReports(const std::filesystem::path& store, const SenderSettings& settings,
                       const SendRequest& request,
                       const std::function<void(const std::string&)>& log,
                       const std::function<void(std::string_view)>& print = {});

}  // namespace talvenor::submission
