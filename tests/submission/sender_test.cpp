// The sender's own rules, on a store of made-up reports and a destination that refuses every
// connection: consent at capture, what waits too long or too much, and the store's limit.
#include "talvenor/submission/sender.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "http_peers.h"
#include "talvenor/report_store.h"
#include "temp_directory.h"

namespace talvenor::submission {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

TalvenorReport reportAt(Clock::time_point capturedAt) {
  TalvenorReport::Reason reason;
  reason.exceptionName = "EXC_BAD_ACCESS";
  reason.signalName = "SIGSEGV";
  TalvenorReport report(UUID::random(), capturedAt,
                        {std::nullopt, std::nullopt, std::nullopt, "app", ""}, reason, {}, {}, {},
                        std::nullopt, 1.0, std::nullopt);
  report.signature = "crash_here";
  return report;
}

class SenderTest : public ::testing::Test {
 protected:
  SenderTest() : store_(folder_.path() / "CrashReports") {
    const std::string url = "http://127.0.0.1:" + std::to_string(test::closedPort()) + "/upload";
    settings_.consent = true;
    settings_.destinations = {{"minidump-upload", url, "minidump-upload http://127.0.0.1/", false}};
    settings_.transfer.connect = std::chrono::seconds(2);
  }

  // A report stored, and its state recorded as a capture records it.
  fs::path capture(Clock::time_point capturedAt, std::string padding = "") {
    TalvenorReport report = reportAt(capturedAt);
    if (!padding.empty()) {
      report.crumbs = TalvenorReport::Crumbs{std::nullopt, std::nullopt, {std::move(padding)}};
    }
    store_.write(report);
    const fs::path path = store_.url(report.id);
    std::string why;
    EXPECT_TRUE(recordCapture(path, settings_, why)) << why;
    return path;
  }

  Status statusOf(const fs::path& report) {
    std::string why;
    const auto state = readSubmissionState(stateBeside(report), why);
    EXPECT_TRUE(state && state->destinations.size() == 1) << why;
    return state && !state->destinations.empty() ? state->destinations.begin()->second.status
                                                 : Status::pending;
  }

  void markSent(const fs::path& report) {
    std::string why;
    auto state = readSubmissionState(stateBeside(report), why);
    ASSERT_TRUE(state) << why;
    for (auto& [key, destination] : state->destinations) {
      destination.status = Status::sent;
    }
    ASSERT_TRUE(writeSubmissionState(stateBeside(report), *state, why)) << why;
  }

  SendResult send(SendRequest request = {}) {
    return sendReports(store_.directory(), settings_, request,
                       [this](const std::string& line) { lines_ += line + "\n"; });
  }

  test::TemporaryDirectory folder_;
  TalvenorReportStore store_;
  SenderSettings settings_;
  std::string lines_;
};

// Without consent a capture is held, and stays so, unless it is named.
TEST_F(SenderTest, WithoutConsentAReportIsHeldUntilNamed) {
  settings_.consent = false;
  const fs::path held = capture(Clock::now());
  EXPECT_EQ(statusOf(held), Status::held);
  SendResult result = send();
  EXPECT_EQ(result.held, 1u);
  EXPECT_EQ(statusOf(held), Status::held);

  SendRequest named;
  named.named = {held};
  named.wholeStore = false;
  result = send(named);
  EXPECT_EQ(statusOf(held), Status::failed) << "tried, and the port refused it";
  EXPECT_EQ(result.pending, 1u);
}

// What waited longer than it may is dropped, and past the bytes that may wait, the oldest.
TEST_F(SenderTest, WaitingLimitsDropTheOldestAndSaySo) {
  settings_.maxWaitingAge = std::chrono::hours(24);
  const fs::path old = capture(Clock::now() - std::chrono::hours(48));
  const fs::path older = capture(Clock::now() - std::chrono::hours(2), std::string(4000, 'x'));
  const fs::path newer = capture(Clock::now() - std::chrono::hours(1), std::string(4000, 'y'));
  settings_.maxWaitingBytes = fs::file_size(newer) + 100;
  send();
  EXPECT_EQ(statusOf(old), Status::dropped);
  EXPECT_EQ(statusOf(older), Status::dropped);
  EXPECT_EQ(statusOf(newer), Status::failed);
  EXPECT_THAT(lines_, HasSubstr("waited longer than 24 hours"));
  EXPECT_THAT(lines_, HasSubstr("passed " + std::to_string(settings_.maxWaitingBytes) + " bytes"));
}

// Past the store's limit the oldest reports sent everywhere go; one not yet sent stays, and
// the line says the store is still over.
TEST_F(SenderTest, AStoreOverItsLimitLosesOnlyWhatWasSent) {
  const fs::path unsent = capture(Clock::now() - std::chrono::hours(3), std::string(4000, 'a'));
  const fs::path oldest = capture(Clock::now() - std::chrono::hours(2), std::string(4000, 'b'));
  const fs::path newest = capture(Clock::now() - std::chrono::hours(1), std::string(4000, 'c'));
  markSent(oldest);
  markSent(newest);
  settings_.maxStoreBytes = fs::file_size(unsent) + fs::file_size(newest) + 100;
  send();
  EXPECT_TRUE(fs::exists(unsent));
  EXPECT_FALSE(fs::exists(oldest));
  EXPECT_FALSE(fs::exists(stateBeside(oldest)));
  EXPECT_TRUE(fs::exists(newest));

  settings_.maxStoreBytes = 1000;
  send();
  EXPECT_TRUE(fs::exists(unsent));
  EXPECT_FALSE(fs::exists(newest));
  EXPECT_THAT(lines_, HasSubstr("none of those is removed"));
}

}  // namespace
}  // namespace talvenor::submission
