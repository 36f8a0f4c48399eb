/*
 * Builds small reports in memory and checks what the model derives from them, such as the crashed
 * thread, the headline and an annotation's text. Three builders supply the reports, threads and
 * annotations, so an expectation depends on the values written in the test itself. The
 * table-driven tests put the row's label or path in a trace, which tells a maintainer which row
 * failed.
 */
#include "talvenor/report.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace talvenor {
namespace {

using Report = TalvenorReport;

// The id is random, so two calls with equal arguments still give different reports. Compare
// derived values, not whole reports.
Report makeReport(std::vector<Report::Thread> threads,
                  std::vector<Report::Annotation> annotations) {
  Report::Reason reason;
  reason.exception = 1;
  reason.exceptionName = "EXC_BAD_ACCESS";
  return Report(UUID::random(), Report::Timestamp{},
                Report::App{std::nullopt, std::nullopt, std::nullopt, std::nullopt, "14.5"}, reason,
                {}, std::move(threads), std::move(annotations), std::nullopt, 1.0, std::nullopt);
}

Report::Thread thread(std::int64_t index, bool isCrashed) {
  Report::Thread t;
  t.index = index;
  t.isCrashed = isCrashed;
  return t;
}

// An absent text and an empty one are different inputs here, and leaving out an argument means
// absent.
Report::Annotation annotation(std::optional<std::string> message,
                              std::optional<std::string> message2 = std::nullopt,
                              std::optional<std::string> signature = std::nullopt) {
  return Report::Annotation{.image = "libexample.dylib",
                            .message = std::move(message),
                            .message2 = std::move(message2),
                            .signature = std::move(signature),
                            .abortCause = 0};
}

TEST(ReportModelTest, ConstructedReportStartsAtFormatVersionOneAndCanBeReassigned) {
  Report report = makeReport({thread(0, true)}, {annotation("boom")});
  EXPECT_EQ(report.formatVersion, 1);
  EXPECT_EQ(Report::currentFormatVersion, 1);
  report.formatVersion = 7;
  EXPECT_EQ(report.formatVersion, 7);
}

TEST(ReportModelTest, CrashedThreadIsTheEarliestMarkedThread) {
  struct Case {
    const char* what;
    // One mark per thread; the position in the list becomes the thread's index.
    std::vector<bool> marks;
    std::optional<std::int64_t> expected;
  };
  const Case cases[] = {
      {"no threads", {}, std::nullopt},
      {"none marked", {false, false}, std::nullopt},
      {"only the first", {true, false}, 0},
      {"several marked, the earliest wins", {false, true, true}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Report::Thread> threads;
    for (std::size_t i = 0; i < c.marks.size(); ++i) {
      threads.push_back(thread(static_cast<std::int64_t>(i), c.marks[i]));
    }
    // The report is a temporary that is gone after this statement, so the result must hold its own
    // thread and not point into the report. Marks {false, true, true} give threads 0, 1 and 2, and
    // the answer is index 1.
    const auto crashed = makeReport(threads, {}).crashedThread();
    // Stops on a mismatch, because *c.expected may be read below only when both sides hold a
    // value.
    ASSERT_EQ(crashed.has_value(), c.expected.has_value());
    if (crashed) {
      EXPECT_EQ(crashed->index, *c.expected);
      EXPECT_TRUE(crashed->isCrashed);
    }
  }
}

TEST(ReportModelTest, HeadlineIsTheFirstAnnotationThatHasText) {
  EXPECT_EQ(makeReport({thread(0, true)}, {}).headline(), std::nullopt);
  EXPECT_EQ(makeReport({}, {annotation(std::nullopt), annotation("abc")}).headline(), "abc");
  // The control character rules out the first annotation, so the search moves on and takes the
  // second one's message2.
  EXPECT_EQ(makeReport({}, {annotation("bad\x01"), annotation(std::nullopt, "second")}).headline(),
            "second");
  EXPECT_EQ(makeReport({}, {annotation("first"), annotation("second")}).headline(), "first");
  // Only annotations take part: a signature alone gives nothing.
  EXPECT_EQ(makeReport({}, {annotation(std::nullopt, std::nullopt, "sig")}).headline(),
            std::nullopt);
}

// A message that is empty, ill-formed or holds a disallowed character is dropped whole, not
// trimmed. The line feed appears only when both messages remain.
TEST(ReportModelTest, AnnotationTextJoinsTheMessagesThatReadAsText) {
  using std::nullopt;
  struct Case {
    const char* what;
    std::optional<std::string> message;
    std::optional<std::string> message2;
    std::optional<std::string> expected;
  };
  // Controls are judged by code point, not by byte: C2 9F decodes to U+009F and is refused, while
  // C2 A0 is U+00A0 and stays. The U+0000 row passes a length because a plain literal would end at
  // the zero and leave an acceptable "a".
  const Case cases[] = {
      {"both", "first", "second", "first\nsecond"},
      {"second only", nullopt, "x", "x"},
      {"first only", "x", nullopt, "x"},
      {"neither", nullopt, nullopt, nullopt},
      {"empty first", "", nullopt, nullopt},
      {"both empty", "", "", nullopt},
      {"tab, line feed, carriage return", "a\tb\nc\rd", nullopt, "a\tb\nc\rd"},
      {"U+0001", "a\x01", "ok", "ok"},
      {"U+001B", "\x1B[0m", "ok", "ok"},
      {"U+0000 inside", std::string("a\0b", 3), "ok", "ok"},
      {"U+007F", "a\x7F", "ok", "ok"},
      {"U+0085", "a\xC2\x85", "ok", "ok"},
      {"U+009F", "\xC2\x9F", nullopt, nullopt},
      {"U+00A0 is not a control", "a\xC2\xA0", nullopt, "a\xC2\xA0"},
      {"U+FFFD", "a\xEF\xBF\xBD", "ok", "ok"},
      {"ill-formed bytes", "a\xFF", "ok", "ok"},
      {"second dropped, no trailing line feed", "ok", "\x01", "ok"},
      {"non-ASCII kept", "Fehler: \xC3\xBC\xE2\x82\xAC \xF0\x9F\x98\x80", nullopt,
       "Fehler: \xC3\xBC\xE2\x82\xAC \xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every row carries a signature, so the rows expecting no text also prove that it is not used
    // as a substitute.
    EXPECT_EQ(annotation(c.message, c.message2, "signature").text(), c.expected);
  }
}

// Trailing slashes do not count, so "/a/b//" gives "b". A path of slashes alone gives a single
// "/", and an empty path stays empty.
TEST(ReportModelTest, ImageNameIsTheLastPathComponent) {
  struct Case {
    const char* path;
    const char* expected;
  };
  const Case cases[] = {
      {"/usr/lib/dyld", "dyld"},
      {"dyld", "dyld"},
      {"/a/b/", "b"},
      {"/a/b//", "b"},
      {"/", "/"},
      {"", ""},
      {"//", "/"},
      {"a/b", "b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Report::Image image;
    image.path = c.path;
    EXPECT_EQ(image.name(), c.expected);
  }
}

TEST(ReportModelTest, CrumbsCompareEveryFieldAndLineOrder) {
  const Report::Crumbs empty;
  const Report::Crumbs lines{.runID = "run", .screen = "home", .lines = {"a", "b"}};
  EXPECT_EQ(empty, Report::Crumbs{});
  // The extra parentheses keep the preprocessor from splitting the braced list into several macro
  // arguments at its commas.
  EXPECT_EQ(lines, (Report::Crumbs{.runID = "run", .screen = "home", .lines = {"a", "b"}}));
  EXPECT_NE(lines, (Report::Crumbs{.runID = "run", .screen = "home", .lines = {"b", "a"}}));
  EXPECT_NE(lines, (Report::Crumbs{.runID = "run", .screen = std::nullopt, .lines = {"a", "b"}}));
  // Absent and empty must stay distinct: a run ID of "" differs from none, and one empty line
  // differs from no lines.
  EXPECT_NE(empty, (Report::Crumbs{.runID = "", .screen = std::nullopt, .lines = {}}));
  EXPECT_NE(empty, (Report::Crumbs{.runID = std::nullopt, .screen = std::nullopt, .lines = {""}}));
}

}  // namespace
}  // namespace talvenor
