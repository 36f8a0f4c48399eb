#include "talvenor/submission/submission_state.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "temp_directory.h"

namespace talvenor::submission {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;

Time at(int year, unsigned month, unsigned day, int hour, int minute, int second) {
  return Time(std::chrono::sys_days(std::chrono::year_month_day(
             std::chrono::year(year), std::chrono::month(month), std::chrono::day(day)))) +
         std::chrono::hours(hour) + std::chrono::minutes(minute) + std::chrono::seconds(second);
}

void put(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST(SubmissionStateTest, StatusNamesGoBothWays) {
  for (const Status status : {Status::pending, Status::sent, Status::failed, Status::held,
                              Status::final, Status::dropped}) {
    SCOPED_TRACE(statusName(status));
    EXPECT_EQ(statusNamed(statusName(status)), status);
  }
  EXPECT_EQ(statusName(Status::dropped), "dropped");
  EXPECT_EQ(statusNamed("Sent"), std::nullopt);
  EXPECT_EQ(statusNamed(""), std::nullopt);
}

TEST(SubmissionStateTest, DestinationKeyIsKindAndDigestWithoutTheURL) {
  const std::string url = "https://crashes.example.org/api/42/minidump/?sentry_key=KEY";
  const std::string key = destinationKey("minidump-upload", url);
  // Pinned: the key names a destination in files already in stores.
  EXPECT_EQ(key, "minidump-upload-e4378f9a5c2079b7");
  EXPECT_THAT(destinationKey("journal", "http://127.0.0.1:19532/upload"),
              MatchesRegex("journal-[0-9a-f]{16}"));
  EXPECT_NE(destinationKey("minidump-upload", url + "x"), key);
  // The separator keeps kind and URL apart: "ab" + "c" is not "a" + "bc".
  EXPECT_NE(destinationKey("ab", "c").substr(3), destinationKey("a", "bc").substr(2));
  EXPECT_THAT(key, Not(HasSubstr("KEY")));
}

TEST(SubmissionStateTest, StateBesideTheReport) {
  EXPECT_EQ(stateBeside("/store/0f1e2d3c.json"), fs::path("/store/0f1e2d3c.submission"));
}

TEST(SubmissionStateTest, RoundTripKeepsEveryMember) {
  test::TemporaryDirectory store;
  const fs::path path = store.path() / "a.submission";
  SubmissionState state;
  DestinationState& full = state.destinations["minidump-upload-0123456789abcdef"];
  full.status = Status::failed;
  full.shown = "minidump-upload https://crashes.example.org/?key=<redacted>";
  full.attempts = 4'000'000'000u;
  full.lastTry = at(2026, 12, 16, 2, 4, 49);
  full.nextTry = at(2026, 12, 16, 3, 0, 0);
  full.serverId = "bp-\"quoted\"\\back/slash\ttab\x01";
  full.sentAt = at(1999, 12, 31, 23, 59, 59);
  full.httpStatus = 503;
  full.reason = "HTTP 503: Service Unavailable — ünïcode";
  DestinationState& bare = state.destinations["journal-fedcba9876543210"];
  bare.status = Status::held;

  std::string why;
  ASSERT_TRUE(writeSubmissionState(path, state, why)) << why;
  struct stat status {};
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  // The temporary file is gone.
  EXPECT_THAT(test::namesIn(store.path()), ElementsAre("a.submission"));

  const std::optional<SubmissionState> read = readSubmissionState(path, why);
  ASSERT_TRUE(read) << why;
  ASSERT_EQ(read->destinations.size(), 2u);
  const DestinationState& back = read->destinations.at("minidump-upload-0123456789abcdef");
  EXPECT_EQ(back.status, full.status);
  EXPECT_EQ(back.shown, full.shown);
  EXPECT_EQ(back.attempts, full.attempts);
  EXPECT_EQ(back.lastTry, full.lastTry);
  EXPECT_EQ(back.nextTry, full.nextTry);
  EXPECT_EQ(back.serverId, full.serverId);
  EXPECT_EQ(back.sentAt, full.sentAt);
  EXPECT_EQ(back.httpStatus, full.httpStatus);
  EXPECT_EQ(back.reason, full.reason);
  const DestinationState& held = read->destinations.at("journal-fedcba9876543210");
  EXPECT_EQ(held.status, Status::held);
  EXPECT_EQ(held.attempts, 0u);
  EXPECT_FALSE(held.lastTry || held.nextTry || held.serverId || held.sentAt || held.httpStatus ||
               held.reason);

  // Written again, smaller: the file is replaced, not patched.
  state.destinations.erase("minidump-upload-0123456789abcdef");
  ASSERT_TRUE(writeSubmissionState(path, state, why)) << why;
  EXPECT_EQ(readSubmissionState(path, why)->destinations.size(), 1u);
}

TEST(SubmissionStateTest, NoFileIsAnEmptyState) {
  test::TemporaryDirectory store;
  std::string why;
  const auto state = readSubmissionState(store.path() / "none.submission", why);
  ASSERT_TRUE(state) << why;
  EXPECT_THAT(state->destinations, IsEmpty());
}

TEST(SubmissionStateTest, WritingWhereThereIsNoFolderFails) {
  test::TemporaryDirectory store;
  std::string why;
  EXPECT_FALSE(writeSubmissionState(store.path() / "gone" / "a.submission", {}, why));
  EXPECT_THAT(why, Not(IsEmpty()));
}

// Documents read strictly: wrong forms refuse the whole file, unknown members and null for
// an optional member do not.
TEST(SubmissionStateTest, DocumentsAreReadStrictly) {
  struct Case {
    const char* document;
    bool accepted;
  };
  const Case cases[] = {
      {R"({})", true},
      {R"({"destinations":{}, "other":[1,2]})", true},
      {R"({"destinations":{"k":{"status":"sent","future":{"x":1},"reason":null}}})", true},
      {R"({"destinations":{"k":{"status":"sent","lastTry":"2026-12-16T04:04:49.5+02:00"}}})", true},
      {R"({"destinations":{"k":{"status":"sent","lastTry":"2026-12-16t02:04:49z"}}})", true},
      {"", false},
      {"not json", false},
      {R"({"destinations":{"k":{"status":"sent"})", false},
      {R"([])", false},
      {R"({"destinations":[]})", false},
      {R"({"destinations":{"k":[]}})", false},
      {R"({"destinations":{"k":{}}})", false},
      {R"({"destinations":{"k":{"status":"lost"}}})", false},
      {R"({"destinations":{"k":{"status":null}}})", false},
      {R"({"destinations":{"k":{"status":"sent","shown":5}}})", false},
      {R"({"destinations":{"k":{"status":"sent","attempts":"2"}}})", false},
      {R"({"destinations":{"k":{"status":"sent","attempts":-1}}})", false},
      {R"({"destinations":{"k":{"status":"sent","attempts":4294967296}}})", false},
      {R"({"destinations":{"k":{"status":"sent","attempts":1.0}}})", false},
      {R"({"destinations":{"k":{"status":"sent","httpStatus":"503"}}})", false},
      {R"({"destinations":{"k":{"status":"sent","serverId":7}}})", false},
      {R"({"destinations":{"k":{"status":"sent","lastTry":1765850689}}})", false},
      {R"({"destinations":{"k":{"status":"sent","lastTry":"yesterday"}}})", false},
      {R"({"destinations":{"k":{"status":"sent","lastTry":"2026-02-30T00:00:00Z"}}})", false},
      {R"({"destinations":{"k":{"status":"sent","lastTry":"2026-12-16T24:00:00Z"}}})", false},
      {R"({"destinations":{"k":{"status":"sent","lastTry":"2026-12-16T02:04:49"}}})", false},
  };
  test::TemporaryDirectory store;
  const fs::path path = store.path() / "a.submission";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document);
    put(path, c.document);
    std::string why;
    const auto state = readSubmissionState(path, why);
    EXPECT_EQ(state.has_value(), c.accepted) << why;
    if (!c.accepted) {
      EXPECT_THAT(why, Not(IsEmpty()));
    }
  }
  put(path, R"({"destinations":{"k":{"status":"sent","lastTry":"2026-12-16T04:04:49.5+02:00"}}})");
  std::string why;
  EXPECT_EQ(readSubmissionState(path, why)->destinations.at("k").lastTry,
            at(2026, 12, 16, 2, 4, 49) + std::chrono::milliseconds(500));
}

TEST(SubmissionStateTest, OnlyARegularFileOfAtMostOneMebibyteIsRead) {
  test::TemporaryDirectory store;
  std::string why;

  // A FIFO without a writer is refused at once, not waited on.
  const fs::path fifo = store.path() / "fifo.submission";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(readSubmissionState(fifo, why));
  EXPECT_THAT(why, HasSubstr("not a regular file"));

  // A link is not followed, even to a good state file.
  const fs::path good = store.path() / "good.submission";
  put(good, R"({"destinations":{}})");
  const fs::path link = store.path() / "link.submission";
  fs::create_symlink(good, link);
  EXPECT_FALSE(readSubmissionState(link, why));
  EXPECT_THAT(why, HasSubstr("symbolic link"));

  EXPECT_FALSE(readSubmissionState(store.path(), why));

  // 1 MiB is read; one byte more is not.
  const fs::path large = store.path() / "large.submission";
  std::string document = R"({"destinations":{}})";
  document.resize(std::size_t{1} << 20, ' ');
  put(large, document);
  EXPECT_TRUE(readSubmissionState(large, why)) << why;
  put(large, document + " ");
  EXPECT_FALSE(readSubmissionState(large, why));
  EXPECT_THAT(why, HasSubstr("1 MiB"));
}

}  // namespace
}  // namespace talvenor::submission
