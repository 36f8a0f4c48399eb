#pragma once

// What an answer means for a report at a destination, and when to try again: retries with
// exponential backoff and jitter, the server's Retry-After and X-Sentry-Rate-Limits honoured
// for as long as they say, a refusal final. And the limits on what is sent: per signature and
// day, the bytes and age of what waits.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "talvenor/submission/submission_state.h"
#include "talvenor/submission/transport.h"

namespace talvenor::submission {

struct RetryPolicy {
  std::chrono::seconds first{60};
  std::chrono::seconds longest{6 * 3600};
};

// When to try again after the `attempts`-th failed try (1 for the first): first * 2^(n-1),
// at most `longest`, with jitter (a random part of it, between half and all of it).
Time nextTryAfter(const RetryPolicy& policy, unsigned attempts, Time now, std::mt19937_64& random);

// A Retry-After header: a number of seconds, or an HTTP date; absent when it is neither.
std::optional<Time> retryAfter(std::string_view header, Time now);

// An X-Sentry-Rate-Limits header ("60:error;transaction:key, 2700:default:organization"):
// until when each category is limited; the empty category stands for all of them.
std::map<std::string, Time> rateLimits(std::string_view header, Time now);

enum class Verdict { sent, retry, final };

struct Judgement {
  Verdict verdict = Verdict::retry;
  // retry: not before then, when the server said (Retry-After, a rate limit on "error" or
  // every category, or "default"). A rate limit may come with any answer: with sent and
  // final it says when the destination takes the next report.
  std::optional<Time> notBefore;
  // What to keep: the server's id for sent, else the status and answer or the error, in a
  // few words.
  std::string text;
};

// 2xx: sent (the body, trimmed, is the server's id); no answer, 408, 429 and 5xx: retry;
// any other status: final.
Judgement judge(const Answer& answer, Time now);

// The store's sender lock: one sender per store at a time. tryAcquire does not wait; the lock
// goes with the object (and with the process, however it ends).
class StoreLock {
 public:
  static std::optional<StoreLock> tryAcquire(const std::filesystem::path& store);
  StoreLock(StoreLock&& other) noexcept;
  StoreLock& operator=(StoreLock&&) = delete;
  ~StoreLock();

 private:
  explicit StoreLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// How many reports of each signature were sent to each destination today, and how many were
// left out since the last one sent, kept in the store (.submission-counts, atomically) so
// that every sender of the store counts alike. Days are UTC days.
class SignatureCounts {
 public:
  // The counts in the store; empty when there are none yet or the file is unreadable.
  static SignatureCounts read(const std::filesystem::path& store);
  bool write(const std::filesystem::path& store, std::string& why) const;

  // Whether one more of `signature` may go to `destination` on the day of `now` with at most
  // `perDay` a day.
  bool allows(std::string_view destination, std::string_view signature, Time now,
              unsigned perDay) const;
  // One was sent: counted, and the left-out count it carried reset.
  void sent(std::string_view destination, std::string_view signature, Time now);
  // One was left out by the cap: counted, to go with the next one sent.
  void leftOut(std::string_view destination, std::string_view signature);
  // How many were left out since the last one sent.
  std::uint64_t leftOutCount(std::string_view destination, std::string_view signature) const;

 private:
  struct Count {
    std::int64_t day = 0;  // days since 1970, UTC
    unsigned sentToday = 0;
    std::uint64_t leftOut = 0;
  };
  std::map<std::string, Count> counts_;  // by destination key and signature
};

}  // namespace talvenor::submission
