#include "talvenor/report_journal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace talvenor {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;
using ::testing::ElementsAre;
using ::testing::Pair;

TalvenorReport reportWith(std::optional<TalvenorReport::Process> process) {
  TalvenorReport::Reason reason;
  reason.exception = 1;
  reason.codes = {1, 0x10};
  reason.exceptionName = "EXC_BAD_ACCESS";
  reason.signalName = "SIGSEGV";
  TalvenorReport::Image executable{"/opt/app/bin/app", std::nullopt, 0x400000, 0x1000};
  executable.buildID = "0123456789abcdef0123456789abcdef01234567";
  TalvenorReport report(*UUID::parse("1A2B3C4D-0000-4000-8000-000000000001"),
                        std::chrono::system_clock::now(),
                        {std::nullopt, std::nullopt, std::nullopt, "app", ""}, reason,
                        {executable, {"/lib/libc.so.6", std::nullopt, 0x7f0000, 0x1000}}, {},
                        {{"libc.so.6", "assertion failed\nin main", std::nullopt, std::nullopt, 0}},
                        std::nullopt, 1.0, std::nullopt);
  report.process = std::move(process);
  return report;
}

// The facts of a Linux capture, each under its field, text as it stands (a line feed
// included); a saved process's report has fewer, its signal from the reason.
TEST(ReportJournalTest, FieldsNameTheCrashForJournalQueries) {
  TalvenorReport::Process process;
  process.pid = 4321;
  process.namespacePid = 1;
  process.uid = 1000;
  process.executablePath = "/opt/app/bin/app";
  process.signal =
      ReportSignal{.number = 11, .name = "SIGSEGV", .code = 1, .codeName = "SEGV_MAPERR"};
  EXPECT_THAT(
      crashJournalFields(reportWith(process)),
      ElementsAre(Pair("MESSAGE_ID", "f3b0d99538324fceb2fcd712dc84e12f"),
                  Pair("TALVENOR_REPORT_ID", "1A2B3C4D-0000-4000-8000-000000000001"),
                  Pair("TALVENOR_PROGRAM", "app"), Pair("TALVENOR_PID", "4321"),
                  Pair("TALVENOR_NAMESPACE_PID", "1"), Pair("TALVENOR_UID", "1000"),
                  Pair("TALVENOR_SIGNAL", "SIGSEGV"), Pair("TALVENOR_SIGNAL_CODE", "SEGV_MAPERR"),
                  Pair("TALVENOR_HEADLINE", "assertion failed\nin main"),
                  Pair("TALVENOR_BUILD_ID", "0123456789abcdef0123456789abcdef01234567"),
                  Pair("TALVENOR_BUILD_IDS", "0123456789abcdef0123456789abcdef01234567")));

  process.signal->codeName.reset();
  process.namespacePid.reset();
  const Fields unnamedCode = crashJournalFields(reportWith(process));
  EXPECT_THAT(unnamedCode, ::testing::Contains(Pair("TALVENOR_SIGNAL_CODE", "1")));
  EXPECT_THAT(unnamedCode,
              ::testing::Not(::testing::Contains(::testing::Key("TALVENOR_NAMESPACE_PID"))));

  EXPECT_THAT(crashJournalFields(reportWith(std::nullopt)),
              ElementsAre(Pair("MESSAGE_ID", "f3b0d99538324fceb2fcd712dc84e12f"),
                          Pair("TALVENOR_REPORT_ID", "1A2B3C4D-0000-4000-8000-000000000001"),
                          Pair("TALVENOR_PROGRAM", "app"), Pair("TALVENOR_SIGNAL", "SIGSEGV"),
                          Pair("TALVENOR_HEADLINE", "assertion failed\nin main"),
                          Pair("TALVENOR_BUILD_IDS", "0123456789abcdef0123456789abcdef01234567")));
}

}  // namespace
}  // namespace talvenor
