#include "talvenor/oslog/logger.h"

#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "scoped_environment.h"
#include "talvenor/oslog/memory_log_sink.h"

namespace talvenor {
namespace {

using Entry = MemoryLogSink::Entry;

TEST(LogFormatTest, AnnotationsFallAwayAndPrivateArgumentsAreHidden) {
  const struct {
    const char* format;
    std::string actual;
    const char* expected;
  } cases[] = {
      {"%{public}s", formatLogMessage("%{public}s", "EXC_BAD_ACCESS"), "EXC_BAD_ACCESS"},
      {"%{public}f", formatLogMessage("%{public}f", 35.5), "35.500000"},
      {"%{public}llu", formatLogMessage("%{public}llu", 18446744073709551615ULL),
       "18446744073709551615"},
      {"%ld", formatLogMessage("%ld threads", -3L), "-3 threads"},
      {"%%", formatLogMessage("100%% of %d", 7), "100% of 7"},
      {"%{private}s", formatLogMessage("user %{private}s", "secret"), "user <private>"},
      // The hidden argument is still taken, so the next one lines up.
      {"%{private}d then %{public}s", formatLogMessage("%{private}d %{public}s", 5, "x"),
       "<private> x"},
      {"%{ private, mask.hash }s", formatLogMessage("%{ private, mask.hash }s", "s"), "<private>"},
      {"%{bool}d", formatLogMessage("%{bool}d", 1), "1"},
      {"%*d and %.*s", formatLogMessage("%*d|%.*s|%-3s|", 4, 42, 2, "abcdef", "a"), "  42|ab|a  |"},
      {"%zu %hhd %lx %c %s",
       formatLogMessage("%zu %hhd %lx %c %s", std::size_t{9}, 65, 255UL, 'z',
                        static_cast<const char*>(nullptr)),
       "9 65 ff z (null)"},
      {"%n", formatLogMessage("a %n b %s", "unused"), "a %n b %s"},
      {"unknown conversion", formatLogMessage("%d %y %s", 1, "unused"), "1 %y %s"},
      {"annotation without conversion", formatLogMessage("tail %{public}"), "tail %{public}"},
      {"unclosed annotation", formatLogMessage("tail %{public s", "x"), "tail %{public s"},
      // Text arguments are kept as they are: a sink that shows them on a terminal makes them
      // safe there, a structured one keeps them whole.
      {"line feed in an argument", formatLogMessage("Crash: %{public}s\n", "ok\n2030-01-01 forged"),
       "Crash: ok\n2030-01-01 forged\n"},
      {"controls in an argument",
       formatLogMessage("%s|%c|%.3s", "\x1B[2J\xC2\x9B\xE2\x80\xAE\xFF", '\r', "ab\x7F"),
       "\x1B[2J\xC2\x9B\xE2\x80\xAE\xFF|\r|ab\x7F"},
      {"summary line",
       formatLogMessage("Crash: %{public}s %{public}s %{public}s; %ld threads in %{public}f ms, "
                        "footprint %{public}llu KB",
                        "EXC_CRASH", "", "", 0L, 12.5, 1024ULL),
       "Crash: EXC_CRASH  ; 0 threads in 12.500000 ms, footprint 1024 KB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    EXPECT_EQ(c.actual, c.expected);
  }
  EXPECT_EQ(formatLogMessage("%99999999d", 1).size(), 4096u);
}

TEST(LoggerTest, DisabledLevelComposesNothingAndEnabledOneCarriesSubsystemAndCategory) {
  auto sink = std::make_shared<MemoryLogSink>();
  // Only Default is switched off, so Error on the same sink shows that levels are judged
  // separately.
  sink->setEnabled(LogLevel::Default, false);
  const Logger log("com.example.reporter", "extension", sink);
  EXPECT_EQ(log.subsystem(), "com.example.reporter");
  EXPECT_EQ(log.category(), "extension");
  EXPECT_FALSE(log.isEnabled(LogLevel::Default));
  EXPECT_TRUE(log.isEnabled(LogLevel::Error));

  log.log(LogLevel::Default, "Crash: %{public}s", "EXC_BAD_ACCESS");
  // The disabled level must leave no entry at all, not even an empty one.
  EXPECT_TRUE(sink->entries().empty());
  log.log(LogLevel::Error, "Could not write the crash report: %{public}s", "disk full");
  EXPECT_THAT(sink->entries(),
              ::testing::ElementsAre(Entry{LogLevel::Error, "com.example.reporter", "extension",
                                           "Could not write the crash report: disk full"}));
  // Two direct isEnabled calls plus one query inside each of the two log calls make 4. A log call
  // that asked twice, or not at all, would change the count.
  EXPECT_EQ(sink->enabledQueries(), 4u);
}

// A null sink is allowed: every level checked reads as disabled, and logging returns without
// reaching for a sink.
TEST(LoggerTest, LoggerWithoutSinkTakesNothing) {
  const Logger log("subsystem", "category", nullptr);
  EXPECT_FALSE(log.isEnabled(LogLevel::Error));
  log.log(LogLevel::Error, "%{public}s", "dropped");
}

// Unset, the default level goes to the journal alone: with none running, nowhere.
TEST(SystemLogSinkTest, EnvironmentNarrowsTheLevels) {
  const bool journal = ::access("/run/systemd/journal/socket", F_OK) == 0;
  const struct {
    std::optional<std::string> setting;
    bool defaultEnabled;
    bool errorEnabled;
  } cases[] = {
      {std::nullopt, journal, true}, {"error", false, true},  {"ERROR", false, true},
      {"none", false, false},        {"default", true, true}, {"", journal, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting.value_or("(unset)"));
    const test::ScopedEnvironment level("TALVENOR_LOG_LEVEL", c.setting);
    const Logger log("subsystem", "category");
    EXPECT_EQ(log.isEnabled(LogLevel::Default), c.defaultEnabled);
    EXPECT_EQ(log.isEnabled(LogLevel::Error), c.errorEnabled);
  }
}

TEST(SystemLogSinkTest, WritesOneReadableLineToStandardError) {
  const test::ScopedEnvironment level("TALVENOR_LOG_LEVEL", std::nullopt);
  const Logger log("com.example.reporter", "extension");
  ::testing::internal::CaptureStderr();
  log.log(LogLevel::Error, "Could not write the crash report: %{public}s", "disk full");
  // Unset, the default level reaches no terminal.
  log.log(LogLevel::Default, "Crash: %{public}s", "not shown");
  const std::string written = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(written, ::testing::MatchesRegex(
                           "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} "
                           "[^ ]+\\[[0-9]+\\] Error \\[com\\.example\\.reporter:extension\\] "
                           "Could not write the crash report: disk full\n"));
}

// Text from a crashed process cannot forge a line or drive the terminal that shows the log:
// its control characters are shown, a tab kept.
TEST(SystemLogSinkTest, ShowsControlCharactersOfTheMessageOnTheTerminal) {
  const test::ScopedEnvironment level("TALVENOR_LOG_LEVEL", "default");
  const Logger log("com.example.reporter", "extension");
  ::testing::internal::CaptureStderr();
  log.log(LogLevel::Default, "Crash: %{public}s", "ok\n2030-01-01 forged\t\x1B[2J\xE2\x80\xAE\xFF");
  const std::string written = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(written, ::testing::EndsWith(
                           "Crash: ok<U+000A>2030-01-01 forged\t<U+001B>[2J<U+202E><0xFF>\n"));
  EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 1);
}

}  // namespace
}  // namespace talvenor
