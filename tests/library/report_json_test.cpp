#include "talvenor/report_json.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvenor {
namespace {

using Report = TalvenorReport;
using namespace std::chrono_literals;
// This value, 18446744073709551615, fits neither a signed 64-bit integer nor a double exactly, so
// it reveals any integer that takes a detour through one of those types.
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

UUID uuid(std::string_view text) {
  // value() throws on text that does not parse, so a mistyped constant fails the test instead of
  // passing as an absent UUID.
  return UUID::parse(text).value();
}

Report::Timestamp at(std::chrono::year_month_day date, std::chrono::nanoseconds sinceMidnight) {
  // The date counts as midnight UTC and the duration is added to it, so a caller can give a time
  // down to the nanosecond.
  return Report::Timestamp(std::chrono::sys_days(date)) + sinceMidnight;
}

// Two threads, every kind of member, text that needs escaping.
Report sampleReport() {
  using std::nullopt;
  // The code 1 stands beside the largest 64-bit value. If the codes went through a double, the
  // second would come out as 18446744073709551616, one too high.
  Report::Reason reason{
      .exception = 1,
      .codes = {1, kMaxU64},
      .exceptionName = "EXC_BAD_ACCESS",
      .signalName = "SIGSEGV",
      .terminationReason = TerminationReason::stored(2, 11, "SIGNAL", "Segmentation fault: 11"),
      .resourceLimit = ResourceLimit::stored(1, 2, "CPU CPU_MONITOR_FATAL"),
  };
  // The numbers agree with the image listed below: base 4294967296 + offset 4096 = address
  // 4294971392. The registers are given as sp, pc, but the expected document has pc first, so the
  // order of this list must not show in the output.
  Report::Thread main{
      .index = 0,
      .id = 259,
      .name = "main",
      .queueName = nullopt,
      .isCrashed = true,
      .frames = {{.address = 4294971392,
                  .imageIndex = 0,
                  .offsetInImage = 4096,
                  .symbols = {{"start", 16, "/src/start.c", 42, false}}}},
      .registers = {{"sp", kMaxU64}, {"pc", 4294971392}},
  };
  // This frame belongs to no image, so the image index and the offset are both absent, and so are
  // their keys in the expected document. The symbol likewise has no file or line.
  Report::Thread worker{
      .index = 1,
      .id = 260,
      .name = nullopt,
      .queueName = nullopt,
      .isCrashed = false,
      .frames = {{.address = 8,
                  .imageIndex = nullopt,
                  .offsetInImage = nullopt,
                  .symbols = {{"worker_loop", 8, nullopt, nullopt, true}}}},
      .registers = {},
  };
  // Several values come out differently from how they are given here: the lower-case id is written
  // in upper case and the 750 ms disappear. The absent build, screen and image-independent texts
  // leave no key at all, whereas the abort cause is not optional and is written even when it is 0.
  return Report(
      uuid("e621e1f8-c36c-495a-93fc-0c247a3e6e5f"),
      at(std::chrono::year(2026) / 12 / 16, 2h + 4min + 49s + 750ms),
      Report::App{"com.example.app", "1.2", nullopt, "Example", "Version 14.5 (Build 23F79)"},
      reason, {{"/usr/lib/dyld", uuid("0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9"), 4294967296, 16384}},
      {main, worker}, {{"libswiftCore.dylib", "Fatal error: \"bad\"\n\x01", nullopt, nullopt, 0}},
      Report::Crumbs{"run-1", nullopt, {"opened /settings", "tab\tend\r\b\f\\"}}, 12.5, 4096);
}

// The encoding of sampleReport(): sorted keys at every level, escaped slashes, the
// fraction of a second dropped, integers in full.
constexpr std::string_view kSampleDocument =
    R"({"annotations":[{"abortCause":0,"image":"libswiftCore.dylib","message":"Fatal error: \"bad\"\n\u0001"}],)"
    R"j("app":{"bundleID":"com.example.app","executable":"Example","osVersion":"Version 14.5 (Build 23F79)","version":"1.2"},)j"
    R"("capturedAt":"2026-12-16T02:04:49Z",)"
    R"("crumbs":{"lines":["opened \/settings","tab\tend\r\b\f\\"],"runID":"run-1"},)"
    R"("elapsedMilliseconds":12.5,"formatVersion":1,"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F",)"
    R"("images":[{"baseAddress":4294967296,"path":"\/usr\/lib\/dyld","size":16384,"uuid":"0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9"}],)"
    R"("memoryFootprintBytes":4096,)"
    R"("reason":{"codes":[1,18446744073709551615],"exception":1,"exceptionName":"EXC_BAD_ACCESS",)"
    R"("resourceLimit":{"flavor":2,"name":"CPU CPU_MONITOR_FATAL","type":1},"signalName":"SIGSEGV",)"
    R"("terminationReason":{"code":11,"codeName":"Segmentation fault: 11","namespace":2,"namespaceName":"SIGNAL"}},)"
    R"("threads":[{"frames":[{"address":4294971392,"imageIndex":0,"offsetInImage":4096,)"
    R"("symbols":[{"file":"\/src\/start.c","isInline":false,"line":42,"name":"start","offset":16}]}],)"
    R"("id":259,"index":0,"isCrashed":true,"name":"main","registers":{"pc":4294971392,"sp":18446744073709551615}},)"
    R"({"frames":[{"address":8,"symbols":[{"isInline":true,"name":"worker_loop","offset":8}]}],)"
    R"("id":260,"index":1,"isCrashed":false,"registers":{}}]})";

// A report with nothing optional and every list empty.
Report bareReport() {
  // A default timestamp is the epoch, written as 1970-01-01T00:00:00Z. Tests start from this
  // report when they need to know every key in the document, or when they fill in a single part
  // and want nothing else to interfere.
  return Report(uuid("00000000-0000-0000-0000-000000000001"), Report::Timestamp{},
                Report::App{std::nullopt, std::nullopt, std::nullopt, std::nullopt, "14.5"},
                Report::Reason{1, {}, "EXC_BAD_ACCESS", std::nullopt, std::nullopt, std::nullopt},
                {}, {}, {}, std::nullopt, 0, std::nullopt);
}

// The document with `from` (which must occur exactly once) replaced by `to`.
std::string replaced(std::string document, std::string_view from, std::string_view to) {
  const std::size_t found = document.find(from);
  // The ASSERT macros of GoogleTest work only in functions that return void, so this one records
  // the failure with EXPECT and then has to leave by hand.
  EXPECT_NE(found, std::string::npos) << from;
  // Without this return, replace() would get npos as its position and throw std::out_of_range,
  // hiding the message that names the missing text.
  if (found == std::string::npos) {
    return document;
  }
  // The search resumes one byte after the first match, not behind its end, so overlapping
  // occurrences count as duplicates too. A second match would leave it unclear which member a case
  // has changed.
  EXPECT_EQ(document.find(from, found + 1), std::string::npos) << from << " is not unique";
  document.replace(found, from.size(), to);
  return document;
}

// The sample document with `from` (which must occur exactly once) replaced by `to`.
std::string sampleWith(std::string_view from, std::string_view to) {
  return replaced(std::string(kSampleDocument), from, to);
}

// The sample report with what a live Linux capture adds: the process record, a build id,
// why an image's file was not used, a cut stack.
Report linuxReport() {
  Report report = sampleReport();
  report.images.at(0).buildID = "0123456789abcdef0123456789abcdef01234567";
  report.images.at(0).fileNotUsed = "the file on disk is another build";
  report.images.at(0).fileDeleted = true;
  report.threads.at(0).stackCut = true;
  report.process = Report::Process{
      .pid = 4242,
      .parentPid = 1,
      .uid = 1000,
      .commandLine = std::vector<std::string>{"/opt/demo/bin/demo", "--name=a b", ""},
      .executablePath = "/opt/demo/bin/demo",
      .threadCount = 300,
      .signal = Report::Signal{.number = 11,
                               .name = "SIGSEGV",
                               .code = 1,
                               .codeName = "SEGV_MAPERR",
                               .address = 0,
                               .senderPid = std::nullopt,
                               .senderUid = std::nullopt},
  };
  report.signature = "assert: a == 1 && \"b/c\" | main";
  return report;
}

constexpr std::string_view kSignatureMember = R"("signature":"assert: a == 1 && \"b\/c\" | main")";

// The keys are in sorted order here as well, in the record and in its signal. The two absent
// sender members have no key.
constexpr std::string_view kProcessMember =
    R"("process":{"commandLine":["\/opt\/demo\/bin\/demo","--name=a b",""],)"
    R"("executablePath":"\/opt\/demo\/bin\/demo","parentPid":1,"pid":4242,)"
    R"("signal":{"address":0,"code":1,"codeName":"SEGV_MAPERR","name":"SIGSEGV","number":11},)"
    R"("threadCount":300,"uid":1000})";

// The encoding of linuxReport(): the sample document with the new members in their
// places.
std::string linuxDocument() {
  std::string document =
      sampleWith(R"("memoryFootprintBytes":4096,)",
                 R"("memoryFootprintBytes":4096,)" + std::string(kProcessMember) + ",");
  document =
      replaced(document, R"("baseAddress":4294967296,)",
               R"("baseAddress":4294967296,"buildID":"0123456789abcdef0123456789abcdef01234567",)"
               R"("fileDeleted":true,"fileNotUsed":"the file on disk is another build",)");
  document = replaced(document, R"(,"threads":[)",
                      "," + std::string(kSignatureMember) + R"(,"threads":[)");
  return replaced(document, R"("sp":18446744073709551615}})",
                  R"("sp":18446744073709551615},"stackCut":true})");
}

// The Linux document with `from` (which must occur exactly once) replaced by `to`.
std::string linuxWith(std::string_view from, std::string_view to) {
  return replaced(linuxDocument(), from, to);
}

// The sample document with its elapsed time written as `number`.
std::string elapsedAs(std::string_view number) {
  // The number goes in as raw text, which allows spellings that no double would produce when
  // encoded, such as 1e400 or an integer with hundreds of digits.
  return sampleWith(R"("elapsedMilliseconds":12.5)",
                    R"("elapsedMilliseconds":)" + std::string(number));
}

// The sample document with an unknown first member whose value is the text `value`.
std::string withUnknown(std::string_view value) {
  // The value is not checked or quoted, so it may be malformed on purpose. It comes before every
  // known member, which means the decoder has to get past it before it can read anything it needs.
  return sampleWith(R"({"annotations")", R"({"x":)" + std::string(value) + R"(,"annotations")");
}

bool contains(std::string_view document, std::string_view part) {
  return document.find(part) != std::string_view::npos;
}

TEST(ReportJsonTest, EncodesTheExactDocument) {
  // Compares bytes, not parsed values, so a change in key order, escaping or number format fails
  // here. Most tables below edit this same text and depend on it.
  EXPECT_EQ(encodeReport(sampleReport()), kSampleDocument);
}

TEST(ReportJsonTest, SampleDocumentReadsBackToTheSameReport) {
  const auto report = decodeReport(kSampleDocument);
  ASSERT_TRUE(report);
  EXPECT_EQ(encodeReport(*report), kSampleDocument);
  // The report was built with 49.750 seconds, so the expected time lacks the 750 ms. For that
  // reason the report read back cannot simply be compared with the original as a whole.
  EXPECT_EQ(report->capturedAt, at(std::chrono::year(2026) / 12 / 16, 2h + 4min + 49s));
  EXPECT_EQ(report->images.at(0).path, "/usr/lib/dyld");
  EXPECT_EQ(report->reason.codes, (std::vector<std::uint64_t>{1, kMaxU64}));
  EXPECT_EQ(report->threads.at(0).registers.at("sp"), kMaxU64);
  EXPECT_EQ(report->annotations.at(0).message, "Fatal error: \"bad\"\n\x01");
  ASSERT_TRUE(report->reason.terminationReason);
  EXPECT_EQ(*report->reason.terminationReason,
            TerminationReason::stored(2, 11, "SIGNAL", "Segmentation fault: 11"));
  EXPECT_EQ(report->reason.resourceLimit, ResourceLimit::stored(1, 2, "CPU CPU_MONITOR_FATAL"));
  EXPECT_EQ(report->crumbs, sampleReport().crumbs);
}

TEST(ReportJsonTest, LinuxFactsAreWrittenInTheirPlacesAndReadBack) {
  const Report report = linuxReport();
  const std::string document = linuxDocument();
  EXPECT_EQ(encodeReport(report), document);

  const auto back = decodeReport(document);
  ASSERT_TRUE(back);
  EXPECT_EQ(encodeReport(*back), document);
  EXPECT_EQ(back->process, report.process);
  EXPECT_EQ(back->images.at(0).buildID, report.images[0].buildID);
  EXPECT_EQ(back->images.at(0).fileNotUsed, report.images[0].fileNotUsed);
  EXPECT_TRUE(back->images.at(0).fileDeleted);
  EXPECT_TRUE(back->threads.at(0).stackCut);
  EXPECT_FALSE(back->threads.at(1).stackCut);
  EXPECT_EQ(back->signature, report.signature);
  // A signature of another form is read as absent, and costs nothing else.
  const auto numbered = decodeReport(linuxWith(kSignatureMember, R"("signature":7)"));
  ASSERT_TRUE(numbered);
  EXPECT_EQ(numbered->signature, std::nullopt);
  EXPECT_EQ(numbered->process, report.process);

  // Without them, the document is the one written before they existed, byte for byte.
  Report without = report;
  without.process.reset();
  without.images[0].buildID.reset();
  without.images[0].fileNotUsed.reset();
  without.images[0].fileDeleted = false;
  without.threads[0].stackCut = false;
  without.signature.reset();
  EXPECT_EQ(encodeReport(without), kSampleDocument);
}

// Process records with every optional member absent, or at the ends of its range.
TEST(ReportJsonTest, ProcessRecordsOfEveryShapeSurviveARoundTrip) {
  constexpr auto kMinI32 = std::numeric_limits<std::int32_t>::min();
  constexpr auto kMaxI32 = std::numeric_limits<std::int32_t>::max();
  constexpr auto kMaxU32 = std::numeric_limits<std::uint32_t>::max();
  struct Case {
    const char* what;
    Report::Process process;
    std::string_view member;
  };
  const Case cases[] = {
      {"only the pid", {.pid = 7}, R"("process":{"pid":7})"},
      {"a sent signal, an empty command line",
       {.pid = 7,
        .commandLine = std::vector<std::string>{},
        .signal = Report::Signal{.number = 6,
                                 .name = "SIGABRT",
                                 .code = -6,
                                 .codeName = "SI_TKILL",
                                 .senderPid = 7,
                                 .senderUid = 0}},
       R"("process":{"commandLine":[],"pid":7,"signal":{"code":-6,"codeName":"SI_TKILL",)"
       R"("name":"SIGABRT","number":6,"senderPid":7,"senderUid":0}})"},
      {"ends of the ranges, an unknown code",
       {.pid = kMinI32,
        .namespacePid = kMaxI32,
        .parentPid = kMaxI32,
        .uid = kMaxU32,
        .executablePath = "",
        .threadCount = kMaxU64,
        .signal = Report::Signal{.number = kMinI32,
                                 .name = "",
                                 .code = kMaxI32,
                                 .address = kMaxU64,
                                 .senderPid = kMinI32,
                                 .senderUid = kMaxU32}},
       R"("process":{"executablePath":"","namespacePid":2147483647,"parentPid":2147483647,)"
       R"("pid":-2147483648,)"
       R"("signal":{"address":18446744073709551615,"code":2147483647,"name":"",)"
       R"("number":-2147483648,"senderPid":-2147483648,"senderUid":4294967295},)"
       R"("threadCount":18446744073709551615,"uid":4294967295})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Report report = bareReport();
    report.process = c.process;
    const std::string document = encodeReport(report);
    EXPECT_TRUE(contains(document, std::string(",") + std::string(c.member) + R"(,"reason")"))
        << document;
    const auto back = decodeReport(document);
    ASSERT_TRUE(back) << document;
    EXPECT_EQ(back->process, c.process);
    EXPECT_EQ(encodeReport(*back), document);
  }
}

TEST(ReportJsonTest, ABuildIdIsWrittenOnlyAsLowerCaseHexadecimal) {
  Report report = bareReport();
  report.images.push_back({"/lib/libc.so.6", std::nullopt, 0, 0});
  // The list covers an empty ID, an odd number of digits, upper case, a letter beyond f and a
  // blank. The decoder applies the same rule, so writing one of these would produce a document
  // that could not be read back.
  for (const char* bad : {"", "0", "ABCD", "abcg", "ab cd"}) {
    SCOPED_TRACE(bad);
    report.images[0].buildID = bad;
    EXPECT_THROW(encodeReport(report), ReportEncodingError);
  }
  // Two digits stand for one byte: 130 digits are 65 bytes and are refused, 128 digits are 64
  // bytes, the largest size accepted.
  report.images[0].buildID = std::string(130, 'a');
  EXPECT_THROW(encodeReport(report), ReportEncodingError);
  report.images[0].buildID = std::string(128, 'a');
  EXPECT_TRUE(decodeReport(encodeReport(report)));
}

TEST(ReportJsonTest, SameReportGivesIdenticalBytes) {
  const Report report = sampleReport();
  const std::string first = encodeReport(report);
  EXPECT_EQ(encodeReport(report), first);
  // Encoding a copy shows that the bytes depend on the values alone and not on where the report or
  // its containers lie in memory.
  EXPECT_EQ(encodeReport(Report(report)), first);
}

TEST(ReportJsonTest, AbsentOptionalsAndEmptyListsAreWrittenAndReadBack) {
  Report report = bareReport();
  using std::nullopt;
  // This thread has no name, queue or registers. Its first frame has no symbols and its second has
  // one without file and line, so the expected text shows both an empty list and absent optionals
  // inside nested objects.
  report.threads.push_back({0, 1, nullopt, nullopt, true, {}, {}});
  report.threads[0].frames.push_back({4, nullopt, nullopt, {}});
  report.threads[0].frames.push_back({8, nullopt, nullopt, {{"main", 4, nullopt, nullopt, false}}});
  report.annotations.push_back({"dyld", nullopt, nullopt, nullopt, 3});
  report.images.push_back({"dyld", nullopt, 0, 0});
  const std::string document = encodeReport(report);

  EXPECT_EQ(document,
            R"({"annotations":[{"abortCause":3,"image":"dyld"}],"app":{"osVersion":"14.5"},)"
            R"("capturedAt":"1970-01-01T00:00:00Z","elapsedMilliseconds":0,"formatVersion":1,)"
            R"("id":"00000000-0000-0000-0000-000000000001",)"
            R"("images":[{"baseAddress":0,"path":"dyld","size":0}],)"
            R"("reason":{"codes":[],"exception":1,"exceptionName":"EXC_BAD_ACCESS"},)"
            R"("threads":[{"frames":[{"address":4,"symbols":[]},)"
            R"({"address":8,"symbols":[{"isInline":false,"name":"main","offset":4}]}],)"
            R"("id":1,"index":0,"isCrashed":true,"registers":{}}]})");
  // An absent value is left out when writing, though the decoder also accepts null for an optional
  // member.
  EXPECT_FALSE(contains(document, "null"));

  const auto back = decodeReport(document);
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->crumbs);
  EXPECT_FALSE(back->memoryFootprintBytes);
  EXPECT_FALSE(back->app.bundleID || back->app.version || back->app.build || back->app.executable);
  EXPECT_FALSE(back->reason.signalName || back->reason.terminationReason ||
               back->reason.resourceLimit);
  EXPECT_FALSE(back->images[0].uuid);
  const Report::Thread& thread = back->threads.at(0);
  EXPECT_FALSE(thread.name || thread.queueName);
  EXPECT_TRUE(thread.registers.empty());
  EXPECT_TRUE(thread.frames.at(0).symbols.empty());
  EXPECT_FALSE(thread.frames[0].imageIndex || thread.frames[0].offsetInImage);
  const Report::Symbol& symbol = thread.frames.at(1).symbols.at(0);
  EXPECT_FALSE(symbol.file || symbol.line);
  const Report::Annotation& annotation = back->annotations.at(0);
  EXPECT_FALSE(annotation.message || annotation.message2 || annotation.signature);
  EXPECT_EQ(encodeReport(*back), document);

  // Crumbs that exist but are empty are still written, with an empty list of lines. This differs
  // from absent crumbs, which left no key in the document above.
  report.crumbs = Report::Crumbs{};
  EXPECT_TRUE(contains(encodeReport(report), R"("crumbs":{"lines":[]})"));
}

// Every field at an end of its range, text that needs every kind of escape; the
// document must read back to a report that encodes to the same bytes.
TEST(ReportJsonTest, ExtremeReportSurvivesARoundTrip) {
  constexpr auto kMinI64 = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMaxI64 = std::numeric_limits<std::int64_t>::max();
  // The letter b is spelled \x62 because a hexadecimal escape takes in every hex digit that
  // follows: "\x9Cb" would be read as one oversized escape. The text mixes sequences of two, three
  // and four bytes with control characters, quotes, a backslash and a slash.
  const std::string text =
      "\xC3\x9C\x62\xC3\xABr / \x01\x1F\x7F \"q\" \\ \b\f\n\r\t \xE6\x97\xA5 "
      "\xF0\x9F\x98\x80 \xE2\x80\xA8";
  Report report = bareReport();
  // The encoder writes the version held by the report, not a constant, and the decoder returns it
  // unchanged, even when it is negative.
  report.formatVersion = kMinI64;
  // A time before the epoch with no fraction of a second, so it can be compared for equality after
  // the round trip.
  report.capturedAt = at(std::chrono::year(1900) / 1 / 1, 0s);
  report.app = Report::App{text, text, text, text, text};
  report.reason = Report::Reason{
      .exception = std::numeric_limits<std::int32_t>::min(),
      .codes = {0, kMaxU64},
      .exceptionName = text,
      .signalName = "",
      .terminationReason =
          TerminationReason::stored(std::numeric_limits<std::uint32_t>::max(), kMaxU64, text, ""),
      .resourceLimit = ResourceLimit::stored(kMinI64, kMaxI64, text),
  };
  // The first image has a UUID that is present with its default value, the second has none. Only
  // the first may get a uuid key.
  report.images = {{text, UUID{}, kMaxU64, kMaxU64}, {"/", std::nullopt, 0, 0}};
  report.threads = {
      {kMaxI64,
       kMaxU64,
       text,
       text,
       true,
       {{kMaxU64, kMinI64, kMaxU64, {{text, kMaxU64, text, kMinI64, true}}}},
       {{"esr", kMaxU64},
        {"exception", 0},
        {"far", kMaxU64},
        {"fp", 1},
        {"lr", kMaxU64},
        {"pc", kMaxU64},
        {"sp", kMaxU64}}},
      {kMinI64, 0, std::nullopt, std::nullopt, false, {{0, std::nullopt, std::nullopt, {}}}, {}}};
  report.annotations = {{text, text, "", text, kMaxU64}};
  report.crumbs = Report::Crumbs{text, "", {text, "", "/"}};
  report.elapsedMilliseconds = std::numeric_limits<double>::max();
  report.memoryFootprintBytes = kMaxU64;

  // Comparing the second encoding with the first covers every field at once. The single checks
  // that follow catch an error that both directions share, which equal bytes alone would not show.
  const std::string document = encodeReport(report);
  const auto back = decodeReport(document);
  ASSERT_TRUE(back) << document;
  EXPECT_EQ(encodeReport(*back), document);
  EXPECT_EQ(back->app.osVersion, text);
  EXPECT_EQ(back->threads.at(0).frames.at(0).symbols.at(0).line, kMinI64);
  EXPECT_EQ(back->threads.at(0).registers.at("lr"), kMaxU64);
  EXPECT_EQ(back->reason.exception, std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(back->capturedAt, report.capturedAt);
  EXPECT_EQ(back->crumbs, report.crumbs);
  EXPECT_EQ(back->formatVersion, kMinI64);
}

TEST(ReportJsonTest, IllFormedTextIsRepairedWhenWritten) {
  Report report = bareReport();
  // The literal is split before the b, since that letter is a hex digit and would otherwise become
  // part of the \xFF escape. E2 82 is the start of a three-byte sequence and is repaired to a
  // single U+FFFD.
  report.app.osVersion =
      "a\xFF"
      "b\xE2\x82";
  // Although \xFF is listed first, the value 2 of \xC0 is the one that survives. The order that
  // decides is the byte order of the names before repair, in which C0 comes before FF.
  report.threads.emplace_back().registers = {{"x\xFF", 1}, {"x\xC0", 2}, {"w", 3}};
  const std::string document = encodeReport(report);
  EXPECT_TRUE(contains(document,
                       "\"osVersion\":\"a\xEF\xBF\xBD"
                       "b\xEF\xBF\xBD\""));
  // Both names repair to the same text; the first in the original order is kept.
  EXPECT_TRUE(contains(document, "\"registers\":{\"w\":3,\"x\xEF\xBF\xBD\":2}"));
  const auto back = decodeReport(document);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->app.osVersion,
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD");
}

// A report far larger than one piece, with text to repair and a string longer than a
// piece, comes out in pieces that join to exactly the whole document.
TEST(ReportJsonTest, PiecesJoinToTheWholeDocument) {
  Report report = sampleReport();
  // A copy, not a reference, because push_back may move the vector's elements to new memory and
  // would leave a reference dangling.
  const Report::Thread model = report.threads.at(0);
  for (int i = 0; i < 2000; ++i) {
    report.threads.push_back(model);
  }
  report.crumbs->lines.push_back("bad \xFF text");
  // Every newline is written as two characters, so this name alone takes 409600 bytes in the
  // document. Its truncated last character must be repaired even though the string is spread over
  // several pieces.
  report.threads.back().name = std::string(200 * 1024, '\n') + "\xE2\x82";

  std::string joined;
  int pieces = 0;
  // The piece is appended before the callback returns, so the test does not depend on the view
  // staying valid afterwards.
  encodeReport(report, [&](std::string_view piece) {
    joined += piece;
    ++pieces;
  });
  EXPECT_EQ(joined, encodeReport(report));
  // An encoder that passed the whole document in one call would also satisfy the comparison above;
  // this check shows that it really comes in parts.
  EXPECT_GT(pieces, 4);
}

TEST(ReportJsonTest, NonFiniteElapsedTimeCannotBeEncoded) {
  // JSON has no spelling for NaN or the infinities, so the encoder has to throw instead of writing
  // text that no parser would accept.
  for (const double value :
       {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity()}) {
    SCOPED_TRACE(value);
    Report report = bareReport();
    report.elapsedMilliseconds = value;
    EXPECT_THROW(encodeReport(report), ReportEncodingError);
  }
}

TEST(ReportJsonTest, ElapsedTimeReadsBackToTheSameDouble) {
  // The values are chosen where number formatting tends to fail: 0.1 has no exact binary form,
  // 5e-324 is the smallest positive double, and 9223372036854775808 and 18446744073709551616 are
  // 2^63 and 2^64, just past the signed and unsigned 64-bit integers. When such a number is
  // written without a point or exponent, the reader must still take it as a double.
  for (const double value :
       {0.0, -0.0, 0.1, 12.5, 1e-7, 5e-324, 123456789012345680.0, 9223372036854775808.0,
        18446744073709551616.0, 1e19, -1e19, 1e300, -std::numeric_limits<double>::max()}) {
    SCOPED_TRACE(value);
    Report report = bareReport();
    report.elapsedMilliseconds = value;
    const std::string document = encodeReport(report);
    const auto back = decodeReport(document);
    ASSERT_TRUE(back) << document;
    EXPECT_EQ(back->elapsedMilliseconds, value);
    // 0.0 and -0.0 compare equal, so the sign has to be checked separately.
    EXPECT_EQ(std::signbit(back->elapsedMilliseconds), std::signbit(value));
    EXPECT_EQ(encodeReport(*back), document);
  }
}

TEST(ReportJsonTest, CaptureTimeIsWrittenAsTheEarlierWholeSecond) {
  using std::chrono::year;
  struct Case {
    Report::Timestamp time;
    std::string_view text;
  };
  // Rounding goes toward the past, not toward zero: one nanosecond before the epoch is 23:59:59 of
  // the previous day, where truncation would give midnight of 1970-01-01. The last two cases are
  // the outermost whole seconds a nanosecond count in 64 bits can hold. The minimum is rounded up
  // first, because the whole second below it is already out of range.
  const Case cases[] = {
      {at(year(2026) / 12 / 16, 2h + 4min + 49s + 999999999ns), "2026-12-16T02:04:49Z"},
      {Report::Timestamp{} - 1ns, "1969-12-31T23:59:59Z"},
      {Report::Timestamp{} - 1s - 1ns, "1969-12-31T23:59:58Z"},
      {at(year(2024) / 2 / 29, 23h + 59min + 59s), "2024-02-29T23:59:59Z"},
      {at(year(1900) / 3 / 1, 0s), "1900-03-01T00:00:00Z"},
      {std::chrono::floor<std::chrono::seconds>(Report::Timestamp::max()), "2262-04-11T23:47:16Z"},
      {std::chrono::ceil<std::chrono::seconds>(Report::Timestamp::min()), "1677-09-21T00:12:44Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Report report = bareReport();
    report.capturedAt = c.time;
    const std::string document = encodeReport(report);
    EXPECT_TRUE(contains(document, "\"capturedAt\":\"" + std::string(c.text) + "\""));
    const auto back = decodeReport(document);
    ASSERT_TRUE(back);
    // The time read back is the one that was written, so the expected value is rounded down in the
    // same way.
    EXPECT_EQ(back->capturedAt, std::chrono::floor<std::chrono::seconds>(c.time));
  }
}

TEST(ReportJsonTest, AcceptedVariationsOfTheDocument) {
  struct Case {
    const char* what;
    std::string document;
    // Receives the decoded report and looks just at what the edit was meant to change. Some checks
    // encode the report again instead, to show that nothing but the unknown member was dropped.
    std::function<void(const Report&)> check;
  };
  // The rows show what a reader has to tolerate: null in place of an optional member, unknown
  // members at any depth, another key order, white space, plain slashes and lower-case UUIDs. Rows
  // whose text contains a parenthesis directly before a quote use the raw string delimiter j,
  // because that pair would end a plain raw string.
  const Case cases[] = {
      {"crumbs null",
       sampleWith(R"("crumbs":{"lines":["opened \/settings","tab\tend\r\b\f\\"],"runID":"run-1"})",
                  R"("crumbs":null)"),
       [](const Report& r) { EXPECT_FALSE(r.crumbs); }},
      {"symbol file and line null",
       sampleWith(R"("file":"\/src\/start.c","isInline":false,"line":42,)",
                  R"("file":null,"isInline":false,"line":null,)"),
       [](const Report& r) {
         const Report::Symbol& symbol = r.threads.at(0).frames.at(0).symbols.at(0);
         EXPECT_FALSE(symbol.file || symbol.line);
       }},
      {"image uuid and footprint null",
       sampleWith(R"("uuid":"0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9"}],"memoryFootprintBytes":4096,)",
                  R"("uuid":null}],"memoryFootprintBytes":null,)"),
       [](const Report& r) {
         EXPECT_FALSE(r.images.at(0).uuid);
         EXPECT_FALSE(r.memoryFootprintBytes);
       }},
      {"lower-case id",
       sampleWith("E621E1F8-C36C-495A-93FC-0C247A3E6E5F", "e621e1f8-c36c-495a-93fc-0c247a3e6e5f"),
       [](const Report& r) { EXPECT_EQ(r.id, uuid("E621E1F8-C36C-495A-93FC-0C247A3E6E5F")); }},
      {"formatVersion 2", sampleWith(R"("formatVersion":1)", R"("formatVersion":2)"),
       [](const Report& r) { EXPECT_EQ(r.formatVersion, 2); }},
      {"unknown members at the top and nested",
       sampleWith(
           R"({"annotations":[{"abortCause":0,)",
           R"({"extra":{"deep":[1,null,{"x":-1.5e3}]},"annotations":[{"more":true,"abortCause":0,)"),
       [](const Report& r) { EXPECT_EQ(r.annotations.size(), 1u); }},
      {"unknown member in a symbol",
       sampleWith(R"({"isInline":true,"name":"worker_loop")",
                  R"({"isInline":true,"inlinedAt":"x","name":"worker_loop")"),
       [](const Report& r) {
         EXPECT_EQ(r.threads.at(1).frames.at(0).symbols.at(0).name, "worker_loop");
       }},
      {"plain slashes", sampleWith(R"("path":"\/usr\/lib\/dyld")", R"("path":"/usr/lib/dyld")"),
       [](const Report& r) { EXPECT_EQ(r.images.at(0).path, "/usr/lib/dyld"); }},
      {"unicode escapes",
       sampleWith(R"j("osVersion":"Version 14.5 (Build 23F79)")j",
                  R"("osVersion":"\u00dc\ud83d\ude00\u0000")"),
       [](const Report& r) {
         // The length must be given because the text ends in a NUL. The 7 bytes are two for
         // U+00DC, four for the surrogate pair, which forms one character, and one for U+0000.
         EXPECT_EQ(r.app.osVersion, std::string("\xC3\x9C\xF0\x9F\x98\x80\0", 7));
       }},
      {"fraction of a second", sampleWith("02:04:49Z", "02:04:49.25Z"),
       [](const Report& r) {
         // Reading keeps the fraction, .25 giving 250 ms, although writing drops it.
         EXPECT_EQ(r.capturedAt, at(std::chrono::year(2026) / 12 / 16, 2h + 4min + 49s + 250ms));
       }},
      {"members in declaration order, white space between tokens",
       R"( { "formatVersion" : 1, "id" : "00000000-0000-0000-0000-000000000001",
             "capturedAt" : "2000-02-29T12:00:00Z", "app" : { "osVersion" : "x" },
             "reason" : { "exception" : -1, "codes" : [ ], "exceptionName" : "E" },
             "images" : [ ], "threads" : [ ], "annotations" : [ ],
             "elapsedMilliseconds" : 3 } )",
       [](const Report& r) {
         // This document is written out in full and holds just the members a report cannot do
         // without. Its elapsed time is the integer 3, which has to be accepted where a double is
         // expected.
         EXPECT_EQ(r.reason.exception, -1);
         EXPECT_EQ(r.elapsedMilliseconds, 3.0);
         // The year 2000 is divisible by 400 and so has a February 29, unlike 1900.
         EXPECT_EQ(r.capturedAt, at(std::chrono::year(2000) / 2 / 29, 12h));
       }},
      {"negative zero as an unsigned integer", sampleWith(R"("size":16384)", R"("size":-0)"),
       [](const Report& r) { EXPECT_EQ(r.images.at(0).size, 0u); }},
      {"elapsed time 2^64", elapsedAs("18446744073709551616"),
       [](const Report& r) { EXPECT_EQ(r.elapsedMilliseconds, 18446744073709551616.0); }},
      {"elapsed time 10^23", elapsedAs("100000000000000000000000"),
       [](const Report& r) { EXPECT_EQ(r.elapsedMilliseconds, 1e23); }},
      {"elapsed time below -2^63", elapsedAs("-9223372036854775809"),
       [](const Report& r) { EXPECT_EQ(r.elapsedMilliseconds, -9223372036854775808.0); }},
      // Past the double range the elapsed time is the largest finite double, which can be
      // written again, where an infinity could not.
      {"elapsed time past the double range", elapsedAs("1e400"),
       [](const Report& r) {
         // 1e400 lies beyond about 1.8e308, where a plain conversion gives infinity or an error.
         EXPECT_EQ(r.elapsedMilliseconds, std::numeric_limits<double>::max());
         EXPECT_NO_THROW(encodeReport(r));
       }},
      {"elapsed time past the double range, negative", elapsedAs("-1.5e400"),
       [](const Report& r) {
         EXPECT_EQ(r.elapsedMilliseconds, std::numeric_limits<double>::lowest());
       }},
      {"elapsed time an integer of 400 digits", elapsedAs("1" + std::string(400, '0')),
       [](const Report& r) {
         // Here the number is a one and 400 zeros with no exponent, so the text looks like an
         // integer but must be limited in the same way as 1e400.
         EXPECT_EQ(r.elapsedMilliseconds, std::numeric_limits<double>::max());
       }},
      {"elapsed time rounding past the double range", elapsedAs("1.7976931348623159e308"),
       [](const Report& r) {
         // The largest double is about 1.7976931348623157e308. This text is slightly above it,
         // close enough to look valid, but it rounds to infinity unless it is limited.
         EXPECT_EQ(r.elapsedMilliseconds, std::numeric_limits<double>::max());
       }},
      {"elapsed time below the smallest double, beside a big number",
       sampleWith(R"("elapsedMilliseconds":12.5)",
                  R"("elapsedMilliseconds":-1e-400,"big":18446744073709551616)"),
       [](const Report& r) {
         // The value is too small for any double and becomes zero. This comparison accepts both
         // zeros, so the next line checks that the minus sign has survived.
         EXPECT_EQ(r.elapsedMilliseconds, 0.0);
         EXPECT_TRUE(std::signbit(r.elapsedMilliseconds));
       }},
      // Every other number, the largest integers included, must read as before.
      {"big numbers in unknown members at the top, in arrays and nested objects",
       sampleWith(R"({"annotations":[{"abortCause":0,)",
                  R"({"big":18446744073709551616,"tiny":1e-400,)"
                  R"("extra":{"deep":[1,-1e400,{"x":100000000000000000000000,"y":[1E+400]}]},)"
                  R"("annotations":[{"more":[-9223372036854775809],"abortCause":0,)"),
       [](const Report& r) { EXPECT_EQ(encodeReport(r), kSampleDocument); }},
      {"big numbers in unknown members of a symbol",
       sampleWith(R"({"isInline":true,"name":"worker_loop")",
                  R"({"isInline":true,"inlinedAt":{"depth":1e400,"at":[[18446744073709551616]]},)"
                  R"("name":"worker_loop")"),
       [](const Report& r) { EXPECT_EQ(encodeReport(r), kSampleDocument); }},
      {"big numbers in unknown members of a termination reason",
       sampleWith(R"("terminationReason":{"code":11,)",
                  R"("terminationReason":{"subcode":-18446744073709551616,"code":11,)"),
       [](const Report& r) { EXPECT_EQ(encodeReport(r), kSampleDocument); }},
      {"process null", linuxWith(kProcessMember, R"("process":null)"),
       [](const Report& r) {
         // Only the process disappears. The build ID is checked as well, to show that the other
         // Linux members of the same document are still read.
         EXPECT_FALSE(r.process);
         EXPECT_EQ(r.images.at(0).buildID, linuxReport().images[0].buildID);
       }},
      {"every optional member of the process null, in another order",
       linuxWith(kProcessMember,
                 R"("process":{"uid":null,"threadCount":null,"signal":null,"pid":4242,)"
                 R"("parentPid":null,"executablePath":null,"commandLine":null})"),
       [](const Report& r) { EXPECT_EQ(r.process, Report::Process{.pid = 4242}); }},
      {"optional members of the signal null",
       linuxWith(R"("signal":{"address":0,"code":1,"codeName":"SEGV_MAPERR",)",
                 R"("signal":{"address":null,"code":1,"codeName":null,"senderPid":null,)"
                 R"("senderUid":null,)"),
       [](const Report& r) {
         // value() throws if the process or its signal is absent, so the case cannot pass when the
         // whole record was dropped because of its null members.
         const Report::Signal& signal = r.process.value().signal.value();
         EXPECT_EQ(signal.name, "SIGSEGV");
         EXPECT_FALSE(signal.address || signal.codeName || signal.senderPid || signal.senderUid);
       }},
      {"unknown members in the process and its signal",
       linuxWith(R"("pid":4242,"signal":{"address":0,)",
                 R"("pid":4242,"cwd":"\/","limits":{"core":1e400,"x":[18446744073709551616]},)"
                 R"("signal":{"errno":{"value":-1},"address":0,)"),
       [](const Report& r) { EXPECT_EQ(r.process, linuxReport().process); }},
      {"stackCut false", linuxWith(R"("stackCut":true)", R"("stackCut":false)"),
       [](const Report& r) { EXPECT_FALSE(r.threads.at(0).stackCut); }},
      {"stackCut null", linuxWith(R"("stackCut":true)", R"("stackCut":null)"),
       [](const Report& r) { EXPECT_FALSE(r.threads.at(0).stackCut); }},
      {"buildID null", linuxWith(R"("0123456789abcdef0123456789abcdef01234567")", "null"),
       [](const Report& r) { EXPECT_FALSE(r.images.at(0).buildID); }},
      {"buildID of one byte", linuxWith("0123456789abcdef0123456789abcdef01234567", "0a"),
       [](const Report& r) { EXPECT_EQ(r.images.at(0).buildID, "0a"); }},
      {"fileNotUsed null", linuxWith(R"("the file on disk is another build")", "null"),
       [](const Report& r) { EXPECT_FALSE(r.images.at(0).fileNotUsed); }},
      {"buildID of 64 bytes",
       linuxWith("0123456789abcdef0123456789abcdef01234567", std::string(128, 'f')),
       [](const Report& r) { EXPECT_EQ(r.images.at(0).buildID, std::string(128, 'f')); }},
      {"number text in a string beside a big number",
       sampleWith(R"j("osVersion":"Version 14.5 (Build 23F79)")j",
                  R"("osVersion":"1e400\"18446744073709551616\\","x":1e400)"),
       [](const Report& r) { EXPECT_EQ(r.app.osVersion, R"(1e400"18446744073709551616\)"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto report = decodeReport(c.document);
    // A failed ASSERT leaves the test at once, so the report is never dereferenced when empty, and
    // the rows after the failing one are not run.
    ASSERT_TRUE(report) << c.document;
    c.check(*report);
  }
}

TEST(ReportJsonTest, RejectsTheWholeDocumentForAnyBadElement) {
  struct Case {
    const char* what;
    std::string document;
  };
  const Case cases[] = {
      {"threads null", sampleWith(R"("threads":[)", R"("threads":null,"x":[)")},
      {"threads missing", sampleWith(R"("threads":[)", R"("threadz":[)")},
      {"osVersion null",
       sampleWith(R"j("osVersion":"Version 14.5 (Build 23F79)")j", R"("osVersion":null)")},
      {"osVersion missing", sampleWith(R"("osVersion")", R"("OSVersion")")},
      {"osVersion a number",
       sampleWith(R"j("osVersion":"Version 14.5 (Build 23F79)")j", R"("osVersion":14)")},
      {"exception 2^31", sampleWith(R"("exception":1,)", R"("exception":2147483648,)")},
      {"exception below -2^31", sampleWith(R"("exception":1,)", R"("exception":-2147483649,)")},
      {"namespace 2^32", sampleWith(R"("namespace":2,)", R"("namespace":4294967296,)")},
      {"negative image size", sampleWith(R"("size":16384)", R"("size":-1)")},
      {"negative code", sampleWith("[1,18446744073709551615]", "[-1,18446744073709551615]")},
      {"code beyond 64 bits", sampleWith("[1,18446744073709551615]", "[1,18446744073709551616]")},
      {"formatVersion beyond 63 bits",
       sampleWith(R"("formatVersion":1)", R"("formatVersion":9223372036854775808)")},
      {"integer with a fraction", sampleWith(R"("address":8,)", R"("address":8.0,)")},
      {"integer with an exponent", sampleWith(R"("address":8,)", R"("address":8e0,)")},
      {"integer as a string", sampleWith(R"("address":8,)", R"("address":"8",)")},
      {"register negative", sampleWith(R"("pc":4294971392)", R"("pc":-4294971392)")},
      {"register a string", sampleWith(R"("pc":4294971392)", R"("pc":"0x100001000")")},
      {"register null", sampleWith(R"("pc":4294971392)", R"("pc":null)")},
      {"registers an array", sampleWith(R"("registers":{})", R"("registers":[])")},
      {"malformed symbol in the second thread",
       sampleWith(R"("name":"worker_loop","offset":8)", R"("name":"worker_loop","offset":-8)")},
      {"symbol without isInline", sampleWith(R"({"isInline":true,)", R"({)")},
      {"boolean as a number", sampleWith(R"("isCrashed":true)", R"("isCrashed":1)")},
      {"boolean as a string", sampleWith(R"("isCrashed":false)", R"("isCrashed":"false")")},
      {"elapsed time a string",
       sampleWith(R"("elapsedMilliseconds":12.5)", R"("elapsedMilliseconds":"12.5")")},
      {"crumb line a number", sampleWith(R"("opened \/settings")", "7")},
      {"crumbs without lines", sampleWith(R"("crumbs":{"lines")", R"("crumbs":{"linez")")},
      {"images an object",
       sampleWith(
           R"("images":[{"baseAddress":4294967296,"path":"\/usr\/lib\/dyld","size":16384,"uuid":"0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9"}])",
           R"("images":{})")},
      {"image uuid malformed",
       sampleWith("0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9", "0A1B2C3D4E5F60718293A4B5C6D7E8F9")},
      {"id in braces", sampleWith(R"("E621E1F8-C36C-495A-93FC-0C247A3E6E5F")",
                                  R"("{E621E1F8-C36C-495A-93FC-0C247A3E6E5F}")")},
      {"resource limit without name", sampleWith(R"("name":"CPU CPU_MONITOR_FATAL",)", "")},
      {"termination reason name null",
       sampleWith(R"("namespaceName":"SIGNAL")", R"("namespaceName":null)")},
      {"annotation without image", sampleWith(R"("image":"libswiftCore.dylib",)", "")},
      {"date with a space", sampleWith("2026-12-16T02:04:49Z", "2026-12-16 02:04:49Z")},
      {"date with an offset", sampleWith("2026-12-16T02:04:49Z", "2026-12-16T02:04:49+00:00")},
      {"date without a zone", sampleWith("2026-12-16T02:04:49Z", "2026-12-16T02:04:49")},
      {"date in lower case", sampleWith("2026-12-16T02:04:49Z", "2026-12-16t02:04:49z")},
      {"date with an empty fraction", sampleWith("2026-12-16T02:04:49Z", "2026-12-16T02:04:49.Z")},
      {"February 30", sampleWith("2026-12-16T02:04:49Z", "2026-02-30T02:04:49Z")},
      {"February 29 in a common year", sampleWith("2026-12-16T02:04:49Z", "2026-02-29T02:04:49Z")},
      {"hour 24", sampleWith("2026-12-16T02:04:49Z", "2026-12-16T24:00:00Z")},
      {"second 60", sampleWith("2026-12-16T02:04:49Z", "2026-12-16T02:04:60Z")},
      {"date beyond what the time type holds",
       sampleWith("2026-12-16T02:04:49Z", "9999-12-31T23:59:59Z")},
      {"date a number", sampleWith(R"("2026-12-16T02:04:49Z")", "1797213889")},
      {"second top-level value", std::string(kSampleDocument) + "{}"},
      {"truncated", std::string(kSampleDocument.substr(0, kSampleDocument.size() - 1))},
      {"malformed JSON in an unknown member",
       sampleWith(R"({"annotations")", R"({"x":[1,,2],"annotations")")},
      {"top level an array", "[" + std::string(kSampleDocument) + "]"},
      {"top level null", "null"},
      {"empty", ""},
      {"ill-formed UTF-8", sampleWith("run-1", "run-\xFF")},
      {"lone surrogate escape", sampleWith("run-1", "run-\\udc00")},
      {"exception beyond 64 bits",
       sampleWith(R"("exception":1,)", R"("exception":18446744073709551616,)")},
      {"register 2^64", sampleWith(R"("pc":4294971392)", R"("pc":18446744073709551616)")},
      {"symbol line below -2^63", sampleWith(R"("line":42)", R"("line":-9223372036854775809)")},
      {"image size past the double range", sampleWith(R"("size":16384)", R"("size":1e400)")},
      {"top level a big number", "18446744073709551616"},
      // Malformed JSON beside a number the parser cannot hold is still malformed.
      {"leading zero beside a big number", withUnknown("[18446744073709551616,01]")},
      {"point without digits beside a big number", withUnknown("[18446744073709551616,1.]")},
      {"exponent without digits beside a big number", withUnknown("[1e400,1e]")},
      {"minus alone beside a big number", withUnknown("[1e400,-]")},
      {"big number with trailing letters", withUnknown("18446744073709551616abc")},
      {"number past the double range with trailing letters", withUnknown("1e400x")},
      {"big number run into a string", withUnknown(R"([1e400"s"])")},
      {"big number with a plus sign", withUnknown("+18446744073709551616")},
      {"unbalanced brackets beside a big number", withUnknown("[[1e400]")},
      {"missing comma beside a big number", withUnknown("[1e400 2]")},
      {"trailing garbage beside a big number", elapsedAs("1e400") + "x"},
      {"second top-level value a big number", std::string(kSampleDocument) + " 1e400"},
      {"ill-formed UTF-8 beside a big number",
       sampleWith(R"("run-1")", "\"run-\xFF\",\"x\":1e400")},
      {"unterminated string after a big number",
       sampleWith(R"("run-1"})", R"("run-1","x":1e400,"y":"\"})")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(decodeReport(c.document)) << c.document;
  }
}

// The members a Linux capture adds are no members of the document's own: one of another
// form than ours is read as absent, and the rest of the document as ever.
TEST(ReportJsonTest, LinuxMembersOfAnotherFormAreReadAsAbsent) {
  enum class Member { process, stackCut, buildID, fileNotUsed };
  struct Case {
    const char* what;
    std::string document;
    Member member;
  };
  const Case cases[] = {
      {"process an array", linuxWith(kProcessMember, R"("process":[])"), Member::process},
      {"process a string", linuxWith(kProcessMember, R"("process":"4242")"), Member::process},
      {"process without pid", linuxWith(R"("parentPid":1,"pid":4242,)", R"("parentPid":1,)"),
       Member::process},
      {"pid null", linuxWith(R"("pid":4242)", R"("pid":null)"), Member::process},
      {"pid a string", linuxWith(R"("pid":4242)", R"("pid":"4242")"), Member::process},
      {"pid beyond 32 bits", linuxWith(R"("pid":4242)", R"("pid":2147483648)"), Member::process},
      {"parentPid with a fraction", linuxWith(R"("parentPid":1,)", R"("parentPid":1.0,)"),
       Member::process},
      {"uid negative", linuxWith(R"("uid":1000)", R"("uid":-1)"), Member::process},
      {"uid beyond 32 bits", linuxWith(R"("uid":1000)", R"("uid":4294967296)"), Member::process},
      {"threadCount negative", linuxWith(R"("threadCount":300)", R"("threadCount":-300)"),
       Member::process},
      {"commandLine a string",
       linuxWith(R"(["\/opt\/demo\/bin\/demo","--name=a b",""])", R"("demo --name")"),
       Member::process},
      {"commandLine holding a number",
       linuxWith(R"(["\/opt\/demo\/bin\/demo","--name=a b",""])", R"(["demo",7])"),
       Member::process},
      {"commandLine holding null",
       linuxWith(R"(["\/opt\/demo\/bin\/demo","--name=a b",""])", R"(["demo",null])"),
       Member::process},
      {"executablePath a number",
       linuxWith(R"("executablePath":"\/opt\/demo\/bin\/demo")", R"("executablePath":1)"),
       Member::process},
      {"signal an array",
       linuxWith(R"({"address":0,"code":1,"codeName":"SEGV_MAPERR","name":"SIGSEGV","number":11})",
                 "[11]"),
       Member::process},
      {"signal without number", linuxWith(R"(,"number":11})", "}"), Member::process},
      {"signal without name", linuxWith(R"(,"name":"SIGSEGV")", ""), Member::process},
      {"signal without code", linuxWith(R"("code":1,"codeName")", R"("codeName")"),
       Member::process},
      {"signal name null", linuxWith(R"("name":"SIGSEGV")", R"("name":null)"), Member::process},
      {"signal number a string", linuxWith(R"("number":11})", R"("number":"11"})"),
       Member::process},
      {"signal code beyond 32 bits", linuxWith(R"("code":1,)", R"("code":-2147483649,)"),
       Member::process},
      {"codeName a number", linuxWith(R"("codeName":"SEGV_MAPERR")", R"("codeName":1)"),
       Member::process},
      {"address negative", linuxWith(R"("address":0,)", R"("address":-1,)"), Member::process},
      {"senderPid a string", linuxWith(R"("number":11})", R"("number":11,"senderPid":"1"})"),
       Member::process},
      {"senderUid beyond 32 bits",
       linuxWith(R"("number":11})", R"("number":11,"senderUid":4294967296})"), Member::process},
      {"stackCut a number", linuxWith(R"("stackCut":true)", R"("stackCut":1)"), Member::stackCut},
      {"stackCut a string", linuxWith(R"("stackCut":true)", R"("stackCut":"true")"),
       Member::stackCut},
      {"buildID a number", linuxWith(R"("0123456789abcdef0123456789abcdef01234567")", "1234"),
       Member::buildID},
      {"buildID empty", linuxWith("0123456789abcdef0123456789abcdef01234567", ""), Member::buildID},
      {"buildID in upper case",
       linuxWith("0123456789abcdef0123456789abcdef01234567",
                 "0123456789ABCDEF0123456789ABCDEF01234567"),
       Member::buildID},
      {"buildID of an odd length", linuxWith("0123456789abcdef0123456789abcdef01234567", "abc"),
       Member::buildID},
      {"buildID with a separator", linuxWith("0123456789abcdef0123456789abcdef01234567", "ab:cd"),
       Member::buildID},
      {"buildID not hexadecimal", linuxWith("0123456789abcdef0123456789abcdef01234567", "0g"),
       Member::buildID},
      {"fileNotUsed a number", linuxWith(R"("the file on disk is another build")", "1"),
       Member::fileNotUsed},
      {"fileNotUsed a list", linuxWith(R"("the file on disk is another build")", R"(["the file"])"),
       Member::fileNotUsed},
      {"buildID of 65 bytes",
       linuxWith("0123456789abcdef0123456789abcdef01234567", std::string(130, 'f')),
       Member::buildID},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto report = decodeReport(c.document);
    ASSERT_TRUE(report) << c.document;
    Report expected = linuxReport();
    switch (c.member) {
      case Member::process:
        expected.process.reset();
        break;
      case Member::stackCut:
        expected.threads.at(0).stackCut = false;
        break;
      case Member::buildID:
        expected.images.at(0).buildID.reset();
        break;
      case Member::fileNotUsed:
        expected.images.at(0).fileNotUsed.reset();
        break;
    }
    EXPECT_EQ(encodeReport(*report), encodeReport(expected));
  }
}

// The buffer form reads exactly `size` bytes, whether or not the buffer has room for
// the parser's padding, and never what lies behind them; so does the second reading of a
// document with a number the parser cannot hold.
TEST(ReportJsonTest, DecodesFromABufferWithOrWithoutPadding) {
  // The first document is read in one go, while the 1e400 in the second forces the further
  // reading. Both have to respect the given size.
  for (const std::string& document : {std::string(kSampleDocument), withUnknown("1e400")}) {
    // The trailing text is invalid JSON and contains another oversized number, so reading even
    // slightly too far changes the result.
    std::string buffer = document + "garbage that is not JSON 1e400";
    buffer.append(64, '}');
    // A capacity equal to the document's size tells the decoder that it has no spare room, though
    // the garbage is still there. With the full capacity there are more than 64 bytes behind the
    // document, and their contents must not count.
    for (const std::size_t capacity : {document.size(), buffer.size()}) {
      SCOPED_TRACE(document.substr(0, 10) + " in " + std::to_string(capacity));
      const auto report = decodeReport(buffer.data(), document.size(), capacity);
      ASSERT_TRUE(report);
      // Both documents give the same text, because the unknown member of the second is dropped
      // when the report is encoded.
      EXPECT_EQ(encodeReport(*report), kSampleDocument);
    }
    // With the garbage included in the size the same buffer is refused, which proves that the
    // successes above came from stopping at the right byte.
    EXPECT_FALSE(decodeReport(buffer.data(), buffer.size(), buffer.size()));
  }
  // A null pointer with size 0 is treated like the empty document and gives no report.
  EXPECT_FALSE(decodeReport(nullptr, 0, 0));
}

}  // namespace
}  // namespace talvenor
