#pragma once

// The two protocols a report is sent by, over HTTP through libcurl: the minidump upload
// (a multipart/form-data POST) and a journal entry in the journal's export format POSTed to
// a journal-remote listener. Neither retries: what the answer means for the report is the
// delivery policy's to say (delivery_policy.h).

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace talvenor::submission {

// The limits of one transfer: to connect, and for the whole of it.
struct TransferLimits {
  std::chrono::milliseconds connect{10'000};
  std::chrono::milliseconds total{60'000};
};

// What the server answered, or why there was no answer.
struct Answer {
  // The HTTP status; absent when no answer came (refused, reset, timed out, bad URL).
  std::optional<long> status;
  // The body of the answer, at most 64 KiB of it.
  std::string body;
  // The answer's Retry-After header as it came, and X-Sentry-Rate-Limits.
  std::optional<std::string> retryAfter;
  std::optional<std::string> rateLimits;
  // Without an answer: what went wrong, in a few words (libcurl's message, never the URL).
  std::string error;
};

using Fields = std::vector<std::pair<std::string, std::string>>;

// A minidump upload: the form `fields`, then the file parts `upload_file_minidump` (the
// minidump's bytes, when there is one) and `upload_file_report` (the JSON report); the whole
// body gzip-compressed with Content-Encoding: gzip when `gzip` says so.
struct MinidumpUpload {
  Fields fields;
  std::optional<std::string> minidump;
  std::string report;
  bool gzip = false;
};

Answer postMinidumpUpload(const std::string& url, const MinidumpUpload& upload,
                          const TransferLimits& limits);

// One journal entry in the journal's export format: each field as NAME=value and a line
// feed, or, for a value that holds a line feed or other control bytes, NAME, a line feed,
// its length as 64-bit little-endian, the value and a line feed; the entry ends with an empty
// line. Names are upper case letters, digits and '_', not starting with a digit, at most 64
// bytes (others are dropped). A listener drops an entry without __REALTIME_TIMESTAMP (its
// time, in microseconds since 1970): without one among `fields`, the entry is dated now.
std::string journalExportEntry(const Fields& fields);

// POSTs `entry` (journalExportEntry's) to a journal-remote listener's /upload URL, as
// Content-Type: application/vnd.fdo.journal.
Answer postJournalEntry(const std::string& url, const std::string& entry,
                        const TransferLimits& limits);

}  // namespace talvenor::submission
