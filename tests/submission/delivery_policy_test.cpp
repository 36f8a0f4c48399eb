#include "talvenor/submission/delivery_policy.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <limits>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "temp_directory.h"

namespace talvenor::submission {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;

Time at(int year, unsigned month, unsigned day, int hour, int minute, int second) {
  return Time(std::chrono::sys_days(std::chrono::year_month_day(
             std::chrono::year(year), std::chrono::month(month), std::chrono::day(day)))) +
         hours(hour) + std::chrono::minutes(minute) + seconds(second);
}

const Time kNow = at(2026, 12, 16, 2, 4, 49);

TEST(DeliveryPolicyTest, BackoffDoublesUpToTheCapWithJitterInItsLowerHalf) {
  const RetryPolicy policy{seconds(60), seconds(3600)};
  std::mt19937_64 random(42);
  struct Case {
    unsigned attempts;
    seconds full;
  };
  const Case cases[] = {
      {0, seconds(60)},
      {1, seconds(60)},
      {2, seconds(120)},
      {3, seconds(240)},
      {6, seconds(1920)},
      {7, seconds(3600)},
      {8, seconds(3600)},
      {64, seconds(3600)},
      {65, seconds(3600)},
      {1000, seconds(3600)},
      {std::numeric_limits<unsigned>::max(), seconds(3600)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attempts);
    Time::duration shortest = Time::duration::max();
    Time::duration longest = Time::duration::min();
    for (int draw = 0; draw < 200; ++draw) {
      const Time::duration wait = nextTryAfter(policy, c.attempts, kNow, random) - kNow;
      shortest = std::min(shortest, wait);
      longest = std::max(longest, wait);
    }
    EXPECT_GE(shortest, c.full / 2);
    EXPECT_LE(longest, c.full);
    // Spread over the range, not one point of it.
    EXPECT_LT(shortest, c.full * 6 / 10);
    EXPECT_GT(longest, c.full * 9 / 10);
  }
}

TEST(DeliveryPolicyTest, BackoffNeverOverflows) {
  std::mt19937_64 random(7);
  const RetryPolicy huge{seconds(std::numeric_limits<std::int64_t>::max() / 2), seconds::max()};
  for (const unsigned attempts : {1u, 2u, 3u, 100u}) {
    SCOPED_TRACE(attempts);
    const Time next = nextTryAfter(huge, attempts, kNow, random);
    EXPECT_GT(next, kNow);
    EXPECT_LE(next, Time::max());
  }
  // A cap below the first wait is the cap; no wait at all is now.
  EXPECT_LE(nextTryAfter({seconds(600), seconds(10)}, 1, kNow, random), kNow + seconds(10));
  EXPECT_EQ(nextTryAfter({seconds(0), seconds(10)}, 5, kNow, random), kNow);
}

TEST(DeliveryPolicyTest, RetryAfterIsSecondsOrAnHttpDate) {
  struct Case {
    const char* header;
    std::optional<Time> expected;
  };
  const Case cases[] = {
      {"120", kNow + seconds(120)},
      {" 0 ", kNow},
      {"99999999999999999999999", kNow + seconds(std::int64_t{1} << 31)},
      {"Sun, 06 Nov 1994 08:49:37 GMT", at(1994, 11, 6, 8, 49, 37)},
      {"Wed, 16 Dec 2026 02:05:49 GMT", kNow + seconds(60)},
      {"", std::nullopt},
      {"-5", std::nullopt},
      {"1.5", std::nullopt},
      {"soon", std::nullopt},
      {"120 seconds", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sunday, 06-Nov-94 08:49:37 GMT", std::nullopt},
      {"Sun Nov  6 08:49:37 1994", std::nullopt},
      {"Xyz, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 25:49:37 GMT", std::nullopt},
      {"Sun, 31 Feb 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Foo 1994 08:49:37 GMT", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(retryAfter(c.header, kNow), c.expected);
  }
}

TEST(DeliveryPolicyTest, RateLimitsByCategory) {
  using Limits = std::map<std::string, Time>;
  struct Case {
    const char* header;
    Limits expected;
  };
  const Case cases[] = {
      {"60:error;transaction:key, 2700:default:organization",
       {{"default", kNow + seconds(2700)},
        {"error", kNow + seconds(60)},
        {"transaction", kNow + seconds(60)}}},
      {"60::organization", {{"", kNow + seconds(60)}}},
      {"60:error:key:quota_exceeded:more", {{"error", kNow + seconds(60)}}},
      {" 30 : Error ; ;session :key ",
       {{"error", kNow + seconds(30)}, {"session", kNow + seconds(30)}}},
      {"60:error:key,120:error:organization,30:error:key", {{"error", kNow + seconds(120)}}},
      {"x:error:key, -5:error:key, 60, ,10:default:key", {{"default", kNow + seconds(10)}}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(rateLimits(c.header, kNow), c.expected);
  }
}

TEST(DeliveryPolicyTest, JudgeAnswers) {
  struct Case {
    const char* name;
    Answer answer;
    Verdict verdict;
    std::string text;
    std::optional<Time> notBefore;
  };
  const auto answer = [](std::optional<long> status, std::string body,
                         std::optional<std::string> retry = std::nullopt,
                         std::optional<std::string> limits = std::nullopt) {
    Answer a;
    a.status = status;
    a.body = std::move(body);
    a.retryAfter = std::move(retry);
    a.rateLimits = std::move(limits);
    return a;
  };
  Answer refused;
  refused.error = "Couldn't connect to server";
  const Case cases[] = {
      {"200 gives the id",
       answer(200, " CrashID=bp-1234\r\n"),
       Verdict::sent,
       "CrashID=bp-1234",
       {}},
      {"204 with no body", answer(204, ""), Verdict::sent, "", {}},
      {"an id is printable",
       answer(200,
              "a\x01"
              "b\xff"),
       Verdict::sent,
       "a?b\xEF\xBF\xBD",
       {}},
      {"an id is at most 256 bytes",
       answer(200, std::string(300, 'x')),
       Verdict::sent,
       std::string(256, 'x'),
       {}},
      {"a rate limit on a success", answer(200, "id", std::nullopt, "60:error:key"), Verdict::sent,
       "id", kNow + seconds(60)},
      {"no answer", refused, Verdict::retry, "Couldn't connect to server", {}},
      {"408", answer(408, ""), Verdict::retry, "HTTP 408", {}},
      {"429 with Retry-After", answer(429, "Too Many\nRequests", "30"), Verdict::retry,
       "HTTP 429: Too Many", kNow + seconds(30)},
      {"the later of Retry-After and the limit", answer(429, "", "30", "90::organization"),
       Verdict::retry, "HTTP 429", kNow + seconds(90)},
      {"503 with a limit on errors", answer(503, "", std::nullopt, "120:error:key"), Verdict::retry,
       "HTTP 503", kNow + seconds(120)},
      {"503 with a limit on the default", answer(503, "", std::nullopt, "120:default:key"),
       Verdict::retry, "HTTP 503", kNow + seconds(120)},
      {"a limit on others holds nothing back",
       answer(503, "", "garbage", "120:transaction;session:key"),
       Verdict::retry,
       "HTTP 503",
       {}},
      {"599", answer(599, "  "), Verdict::retry, "HTTP 599", {}},
      {"403",
       answer(403, "  Forbidden: bad key\nmore lines"),
       Verdict::final,
       "HTTP 403: Forbidden: bad key",
       {}},
      {"404", answer(404, ""), Verdict::final, "HTTP 404", {}},
      {"413",
       answer(413, "Payload Too Large", "30"),
       Verdict::final,
       "HTTP 413: Payload Too Large",
       {}},
      {"301", answer(301, ""), Verdict::final, "HTTP 301", {}},
      {"600", answer(600, ""), Verdict::final, "HTTP 600", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Judgement judgement = judge(c.answer, kNow);
    EXPECT_EQ(judgement.verdict, c.verdict);
    EXPECT_EQ(judgement.text, c.text);
    EXPECT_EQ(judgement.notBefore, c.notBefore);
  }
}

// Runs `body` in a child process and gives its exit status.
template <typename Body>
int inChild(Body body) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(DeliveryPolicyTest, StoreLockHasOneHolderAtATime) {
  test::TemporaryDirectory store;
  {
    std::optional<StoreLock> lock = StoreLock::tryAcquire(store.path());
    ASSERT_TRUE(lock);
    EXPECT_FALSE(StoreLock::tryAcquire(store.path()));
    EXPECT_EQ(inChild([&] { return StoreLock::tryAcquire(store.path()) ? 1 : 0; }), 0);
    // A moved lock is still held.
    std::optional<StoreLock> moved(std::move(*lock));
    lock.reset();
    EXPECT_FALSE(StoreLock::tryAcquire(store.path()));
  }
  // Let go with the object.
  EXPECT_TRUE(StoreLock::tryAcquire(store.path()));
  EXPECT_EQ(inChild([&] { return StoreLock::tryAcquire(store.path()) ? 0 : 1; }), 0);
}

TEST(DeliveryPolicyTest, StoreLockGoesWithAKilledHolder) {
  test::TemporaryDirectory store;
  int ready[2];
  int release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    std::optional<StoreLock> lock = StoreLock::tryAcquire(store.path());
    const char held = lock ? 'y' : 'n';
    (void)!::write(ready[1], &held, 1);
    char ignored;
    (void)!::read(release[0], &ignored, 1);  // until killed
    ::_exit(0);
  }
  char held = 0;
  ASSERT_EQ(::read(ready[0], &held, 1), 1);
  EXPECT_EQ(held, 'y');
  EXPECT_FALSE(StoreLock::tryAcquire(store.path()));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_TRUE(StoreLock::tryAcquire(store.path()));
  for (const int fd : {ready[0], ready[1], release[0], release[1]}) {
    ::close(fd);
  }
}

TEST(DeliveryPolicyTest, StoreLockFollowsNoLink) {
  test::TemporaryDirectory store;
  std::ofstream(store.path() / "elsewhere") << "";
  fs::create_symlink(store.path() / "elsewhere", store.path() / ".submit.lock");
  EXPECT_FALSE(StoreLock::tryAcquire(store.path()));
  EXPECT_FALSE(StoreLock::tryAcquire(store.path() / "no such folder"));
}

TEST(DeliveryPolicyTest, SignatureCountsCapEachDayAndKeepWhatWasLeftOut) {
  test::TemporaryDirectory store;
  const std::string a = "minidump-upload-0123456789abcdef";
  const std::string b = "journal-0123456789abcdef";
  const Time lateInTheDay = at(2026, 12, 16, 23, 59, 59);
  const Time nextDay = at(2026, 12, 17, 0, 0, 0);
  // Each step goes through the file, as separate sender runs would.
  const auto reread = [&](const SignatureCounts& counts) {
    std::string why;
    EXPECT_TRUE(counts.write(store.path(), why)) << why;
    return SignatureCounts::read(store.path());
  };

  SignatureCounts counts = SignatureCounts::read(store.path());
  EXPECT_TRUE(counts.allows(a, "crash in f", kNow, 2));
  EXPECT_FALSE(counts.allows(a, "crash in f", kNow, 0));
  counts.sent(a, "crash in f", kNow);
  counts = reread(counts);
  EXPECT_TRUE(counts.allows(a, "crash in f", kNow, 2));
  counts.sent(a, "crash in f", lateInTheDay);
  counts = reread(counts);
  EXPECT_FALSE(counts.allows(a, "crash in f", lateInTheDay, 2));
  // Each destination and each signature counts on its own.
  EXPECT_TRUE(counts.allows(b, "crash in f", kNow, 2));
  EXPECT_TRUE(counts.allows(a, "crash in g", kNow, 2));
  counts.leftOut(a, "crash in f");
  counts.leftOut(a, "crash in f");
  counts = reread(counts);
  EXPECT_EQ(counts.leftOutCount(a, "crash in f"), 2u);
  EXPECT_EQ(counts.leftOutCount(b, "crash in f"), 0u);

  // A new UTC day starts the count again; what was left out waits for the next one sent.
  counts.sent(b, "other", nextDay);
  counts = reread(counts);
  EXPECT_TRUE(counts.allows(a, "crash in f", nextDay, 2));
  EXPECT_EQ(counts.leftOutCount(a, "crash in f"), 2u);
  counts.sent(a, "crash in f", nextDay);
  counts = reread(counts);
  EXPECT_EQ(counts.leftOutCount(a, "crash in f"), 0u);
  EXPECT_TRUE(counts.allows(a, "crash in f", nextDay, 2));
  counts.sent(a, "crash in f", nextDay);
  EXPECT_FALSE(reread(counts).allows(a, "crash in f", nextDay, 2));
}

TEST(DeliveryPolicyTest, UnreadableSignatureCountsAreNone) {
  test::TemporaryDirectory store;
  for (const char* text :
       {"garbage", R"({"destinations":{"d":{"s":{"day":"2026-12-16","sentToday":-1}}}})",
        R"({"destinations":{"d":{"s":{"day":"16.12.2026","sentToday":9}}}})"}) {
    SCOPED_TRACE(text);
    std::ofstream(store.path() / ".submission-counts") << text;
    EXPECT_TRUE(SignatureCounts::read(store.path()).allows("d", "s", kNow, 1));
  }
  std::ofstream(store.path() / ".submission-counts")
      << R"({"destinations":{"d":{"s":{"day":"2026-12-16","sentToday":1,"leftOut":3}}}})";
  const SignatureCounts counts = SignatureCounts::read(store.path());
  EXPECT_FALSE(counts.allows("d", "s", kNow, 1));
  EXPECT_EQ(counts.leftOutCount("d", "s"), 3u);
}

}  // namespace
}  // namespace talvenor::submission
