#include "talvenor/latenames/debuginfod_lookup.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>

#include "debuginfod_peers.h"
#include "http_peers.h"
#include "program_runner.h"
#include "scoped_environment.h"
#include "temp_directory.h"

namespace talvenor::latenames {
namespace {

using test::DebuginfodServer;
using test::ScopedEnvironment;
using test::SilentListener;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// A build id no server has seen: 20 random bytes.
std::string freshBuildID() {
  static std::mt19937_64 random{std::random_device{}()};
  std::string id;
  while (id.size() < 40) {
    char digits[17];
    std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(random()));
    id += digits;
  }
  return id.substr(0, 40);
}

std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string url(std::uint16_t port) {
  return "http://127.0.0.1:" + std::to_string(port);
}

// Every test has its own client cache and user cache folder, so nothing touches the user's.
class DebuginfodLookupTest : public ::testing::Test {
 protected:
  DebuginfodSettings settingsFor(const std::string& server) const {
    DebuginfodSettings settings;
    settings.urls = {server};
    settings.failures = failures_;
    return settings;
  }

  test::TemporaryDirectory temporary_;
  std::filesystem::path failures_ = temporary_.path() / "failures";
  ScopedEnvironment cache_{"DEBUGINFOD_CACHE_PATH", (temporary_.path() / "client").native()};
  ScopedEnvironment userCache_{"XDG_CACHE_HOME", (temporary_.path() / "user").native()};
  // The user's own servers are not ours: the settings' replace them.
  ScopedEnvironment userServers_{"DEBUGINFOD_URLS", "http://127.0.0.1:1"};
  ScopedEnvironment verbose_{"DEBUGINFOD_VERBOSE", std::nullopt};
};

// Standard error's bytes written while `run` runs.
template <typename Run>
std::string standardErrorOf(const std::filesystem::path& file, Run run) {
  std::fflush(stderr);
  const int saved = ::dup(STDERR_FILENO);
  const int capture = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ::dup2(capture, STDERR_FILENO);
  ::close(capture);
  run();
  std::fflush(stderr);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  return test::readText(file);
}

TEST_F(DebuginfodLookupTest, ServedDebugFileIsFoundAndUnknownBuildIdIsAbsent) {
  const std::filesystem::path served = temporary_.path() / "served";
  std::filesystem::create_directories(served);
  const std::string buildID = freshBuildID();
  test::writeText(served / "program.c", "int main(void) { return 0; }\n");
  const test::Outcome built =
      test::runProgram({TALVENOR_C_COMPILER, "-g", "-O0", "-Wl,--build-id=0x" + buildID, "-o",
                        (served / "program").native(), (served / "program.c").native()},
                       temporary_.path());
  ASSERT_EQ(built.status, 0) << built.err;
  DebuginfodServer server(served, temporary_.path(), buildID);
  if (!server.unavailable().empty()) {
    GTEST_SKIP() << server.unavailable();
  }

  // The client's own progress display would go to standard error.
  ScopedEnvironment progress("DEBUGINFOD_PROGRESS", "1");
  DebuginfodLookup lookup(settingsFor(server.url()));
  std::optional<std::filesystem::path> found;
  std::optional<std::filesystem::path> unknown;
  const std::string unknownID = freshBuildID();
  const std::string said = standardErrorOf(temporary_.path() / "stderr", [&] {
    found = lookup.debugFile(buildID);
    unknown = lookup.debugFile(unknownID);
  });

  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(test::readText(*found), test::readText(served / "program"));
  EXPECT_EQ(found->native().rfind((temporary_.path() / "client").native(), 0), 0u) << *found;
  EXPECT_FALSE(unknown.has_value());
  EXPECT_THAT(test::readText(failures_), HasSubstr(unknownID + " "));
  EXPECT_THAT(test::readText(failures_), Not(HasSubstr(buildID)));
  EXPECT_THAT(said, IsEmpty());
  EXPECT_FALSE(lookup.outOfTime());
}

TEST_F(DebuginfodLookupTest, RefusedBuildIdIsRememberedAndNotAskedAgainWithinTheWindow) {
  const std::uint16_t port = test::closedPort();
  const std::string buildID = freshBuildID();
  const std::int64_t before = unixNow();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(DebuginfodLookup(settingsFor(url(port))).debugFile(buildID).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  const std::string remembered = test::readText(failures_);
  ASSERT_EQ(remembered.rfind(buildID + " ", 0), 0u) << remembered;
  EXPECT_GE(std::stoll(remembered.substr(buildID.size() + 1)), before);

  // The port answers now, but a new look-up (reading the file) does not ask it.
  SilentListener listener(/*closeAtOnce=*/true, port);
  if (!listener.unavailable().empty()) {
    GTEST_SKIP() << listener.unavailable();
  }
  DebuginfodLookup again(settingsFor(listener.url()));
  EXPECT_FALSE(again.debugFile(buildID).has_value());
  SilentListener::settle();
  EXPECT_EQ(listener.connections(), 0);
  // Another build id does reach it: the listener would have seen the first.
  EXPECT_FALSE(again.debugFile(freshBuildID()).has_value());
  SilentListener::settle();
  EXPECT_GE(listener.connections(), 1);
}

TEST_F(DebuginfodLookupTest, SilentServerIsCutOffByTheDeadlineAndLaterLookUpsReturnAtOnce) {
  SilentListener listener;
  if (!listener.unavailable().empty()) {
    GTEST_SKIP() << listener.unavailable();
  }
  // The client would wait this long for a first answer by itself.
  ScopedEnvironment timeout("DEBUGINFOD_TIMEOUT", "120");
  DebuginfodSettings settings = settingsFor(listener.url());
  settings.deadline = std::chrono::milliseconds(1'500);
  DebuginfodLookup lookup(settings);

  const std::string buildID = freshBuildID();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(lookup.debugFile(buildID).has_value());
  // A hang limit only: the client's own timeout is far beyond it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_TRUE(lookup.outOfTime());
  SilentListener::settle();
  const int reached = listener.connections();
  EXPECT_GE(reached, 1);
  EXPECT_THAT(test::readText(failures_), HasSubstr(buildID + " "));

  EXPECT_FALSE(lookup.debugFile(freshBuildID()).has_value());
  SilentListener::settle();
  EXPECT_EQ(listener.connections(), reached);
}

TEST_F(DebuginfodLookupTest, FailuresFileDecidesWhatIsAskedAgain) {
  const std::int64_t now = unixNow();
  const std::string recent = freshBuildID();
  const std::string expired = freshBuildID();
  const std::string ahead = freshBuildID();
  const std::string malformed = freshBuildID();
  const std::string upperCase = freshBuildID();
  std::string upper = upperCase;
  for (char& c : upper) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  test::writeText(failures_, recent + " " + std::to_string(now - 60) + "\n" + expired + " " +
                                 std::to_string(now - 7200) + "\n" + ahead + " " +
                                 std::to_string(now + 86400) + "\n" + malformed + " soon\n" +
                                 upper + " " + std::to_string(now) + "\nnot a line\n");
  const struct {
    std::string buildID;
    bool asked;
  } cases[] = {{recent, false},   {expired, true},    {ahead, false},
               {malformed, true}, {upperCase, false}, {freshBuildID(), true}};
  SilentListener listener(/*closeAtOnce=*/true);
  if (!listener.unavailable().empty()) {
    GTEST_SKIP() << listener.unavailable();
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.buildID);
    DebuginfodSettings settings = settingsFor(listener.url());
    settings.rememberFailures = std::chrono::hours(1);
    const int before = listener.connections();
    EXPECT_FALSE(DebuginfodLookup(settings).debugFile(c.buildID).has_value());
    SilentListener::settle();
    EXPECT_EQ(listener.connections() > before, c.asked);
  }
}

TEST_F(DebuginfodLookupTest, FailuresFileKeepsTheNewestWithinTheWindow) {
  const std::int64_t now = unixNow();
  const std::string oldest = freshBuildID();
  const std::string older = freshBuildID();
  const std::string newer = freshBuildID();
  const std::string expired = freshBuildID();
  test::writeText(failures_, older + " " + std::to_string(now - 20) + "\n" + expired + " " +
                                 std::to_string(now - 7200) + "\n" + oldest + " " +
                                 std::to_string(now - 30) + "\n" + newer + " " +
                                 std::to_string(now - 10) + "\n");
  DebuginfodSettings settings = settingsFor(url(test::closedPort()));
  settings.rememberFailures = std::chrono::hours(1);
  settings.failuresKept = 3;
  const std::string failed = freshBuildID();
  EXPECT_FALSE(DebuginfodLookup(settings).debugFile(failed).has_value());

  const std::string kept = test::readText(failures_);
  EXPECT_THAT(kept, HasSubstr(failed + " "));
  EXPECT_THAT(kept, HasSubstr(newer + " " + std::to_string(now - 10) + "\n"));
  EXPECT_THAT(kept, HasSubstr(older + " " + std::to_string(now - 20) + "\n"));
  EXPECT_THAT(kept, Not(HasSubstr(oldest)));
  EXPECT_THAT(kept, Not(HasSubstr(expired)));
  EXPECT_EQ(std::count(kept.begin(), kept.end(), '\n'), 3);
}

TEST_F(DebuginfodLookupTest, DefaultFailuresFileIsInTheUserCacheFolder) {
  DebuginfodSettings settings = settingsFor(url(test::closedPort()));
  settings.failures.clear();
  const std::string buildID = freshBuildID();
  EXPECT_FALSE(DebuginfodLookup(settings).debugFile(buildID).has_value());
  EXPECT_THAT(test::readText(temporary_.path() / "user" / "talvenor" / "debuginfod-failures"),
              HasSubstr(buildID + " "));
}

TEST_F(DebuginfodLookupTest, WhatIsNoBuildIdOrNoServerIsNeverAsked) {
  SilentListener listener(/*closeAtOnce=*/true);
  if (!listener.unavailable().empty()) {
    GTEST_SKIP() << listener.unavailable();
  }
  const std::string valid = freshBuildID();
  const std::string notBuildIDs[] = {"",
                                     "abcdef1",
                                     "abcdef123",
                                     valid.substr(0, 39) + "g",
                                     "../../" + valid,
                                     valid + " 1",
                                     std::string(130, 'a')};
  DebuginfodLookup lookup(settingsFor(listener.url()));
  for (const std::string& notBuildID : notBuildIDs) {
    SCOPED_TRACE(notBuildID);
    EXPECT_FALSE(lookup.debugFile(notBuildID).has_value());
  }
  DebuginfodSettings noServer = settingsFor(listener.url());
  noServer.urls = {"", "http://127.0.0.1 /spaced"};
  EXPECT_FALSE(DebuginfodLookup(noServer).debugFile(valid).has_value());
  SilentListener::settle();
  EXPECT_EQ(listener.connections(), 0);
  EXPECT_FALSE(std::filesystem::exists(failures_));
}

}  // namespace
}  // namespace talvenor::latenames
