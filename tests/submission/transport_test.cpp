#include "talvenor/submission/transport.h"

#include <simdjson.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "http_peers.h"
#include "program_runner.h"
#include "scoped_environment.h"
#include "temp_directory.h"

namespace talvenor::submission {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using test::JournalEntry;
using test::JournalRemote;
using test::MinidumpReceiver;
using test::readText;
using ::testing::HasSubstr;
using ::testing::Not;

// Bytes that a careless multipart body or text form would break on: every byte value, line
// breaks, something that looks like a boundary, and, with `size` large, enough to compress
// and to be cut off mid-body.
std::string awkwardBytes(std::size_t size) {
  std::string bytes = "MDMP\r\n--boundary\r\n\r\n--\n";
  for (int value = 0; value < 256; ++value) {
    bytes += static_cast<char>(value);
  }
  std::mt19937 random(7);
  while (bytes.size() < size) {
    bytes += static_cast<char>(random() % 16 == 0 ? random() : 'a' + random() % 4);
  }
  return bytes;
}

const Fields kFields = {{"report_id", "1b4e28ba-2fa1-11d2-883f-0016d3cca427"},
                        {"prod", "frobnicator"},
                        {"ver", "2.1 \"beta\""},
                        {"signature", "frob_crash | main\nline two"},
                        {"build_id", ""}};

std::map<std::string, std::string> jsonStrings(const fs::path& file) {
  simdjson::dom::parser parser;
  std::map<std::string, std::string> values;
  simdjson::dom::object object;
  if (parser.load(file.native()).get(object) != simdjson::SUCCESS) {
    ADD_FAILURE() << "unreadable " << file;
    return values;
  }
  for (const auto field : object) {
    std::string_view value;
    if (field.value.get(value) == simdjson::SUCCESS) {
      values[std::string(field.key)] = std::string(value);
    }
  }
  return values;
}

// Loopback peers are reached directly whatever proxy the environment names.
class TransportTest : public ::testing::Test {
 protected:
  test::ScopedEnvironment noProxy_{"no_proxy", "127.0.0.1,localhost"};
  test::TemporaryDirectory temporary_;
};

TEST_F(TransportTest, MinidumpUploadArrivesWithItsFieldsAndFilesIntact) {
  MinidumpReceiver receiver(temporary_.path());
  if (!receiver.unavailable().empty()) {
    GTEST_SKIP() << receiver.unavailable();
  }
  struct Case {
    bool gzip;
    bool minidump;
  };
  const std::string minidump = awkwardBytes(300 * 1024);
  const std::string report = R"({"crash":{"signal":"SIGSEGV"},"note":"naïve \r\n--x"})";
  for (const Case c :
       {Case{false, true}, Case{true, true}, Case{false, false}, Case{true, false}}) {
    SCOPED_TRACE(testing::Message() << "gzip " << c.gzip << ", minidump " << c.minidump);
    const std::size_t before = receiver.uploads().size();
    MinidumpUpload upload{kFields, std::nullopt, report, c.gzip};
    if (c.minidump) {
      upload.minidump = minidump;
    }
    const Answer answer = postMinidumpUpload(receiver.url(), upload, {});
    ASSERT_EQ(answer.status, 200) << answer.error << "\n" << receiver.log();
    const std::vector<fs::path> uploads = receiver.uploads();
    ASSERT_EQ(uploads.size(), before + 1);
    const fs::path& folder = uploads.back();

    const std::map<std::string, std::string> request = jsonStrings(folder / "request.json");
    EXPECT_EQ(answer.body, request.at("id"));
    EXPECT_EQ(request.count("content_encoding") == 1, c.gzip);

    std::map<std::string, std::string> expected(kFields.begin(), kFields.end());
    EXPECT_EQ(jsonStrings(folder / "fields.json"), expected);
    EXPECT_EQ(readText(folder / "upload_file_report"), report);
    EXPECT_EQ(fs::exists(folder / "upload_file_minidump"), c.minidump);
    if (c.minidump) {
      EXPECT_TRUE(readText(folder / "upload_file_minidump") == minidump);
    }

    simdjson::dom::parser parser;
    const simdjson::dom::element files = parser.load((folder / "request.json").native())["files"];
    EXPECT_EQ(std::string_view(files["upload_file_report"]["content_type"]), "application/json");
    EXPECT_FALSE(std::string_view(files["upload_file_report"]["filename"]).empty());
    if (c.minidump) {
      EXPECT_EQ(std::string_view(files["upload_file_minidump"]["content_type"]),
                "application/octet-stream");
    }
  }
}

// What the transport tells of each way a server can fail or refuse. The URL carries keys
// (in its user, path and query, as crash services' URLs do), which no error may repeat.
TEST_F(TransportTest, AnswersWithoutAnAcceptedUploadKeepWhatThePolicyNeeds) {
  MinidumpReceiver receiver(temporary_.path());
  if (!receiver.unavailable().empty()) {
    GTEST_SKIP() << receiver.unavailable();
  }
  const std::string secretParts = "/api/SECRETPATH/minidump/?sentry_key=SECRETQUERY";
  const std::string served =
      "http://public:SECRETWORD@127.0.0.1:" + std::to_string(receiver.port()) + secretParts;
  const std::string refused =
      "http://public:SECRETWORD@127.0.0.1:" + std::to_string(test::closedPort()) + secretParts;
  struct Case {
    std::string mode;
    std::string url;
    std::optional<long> status;
    std::optional<std::string> retryAfter;
    std::optional<std::string> rateLimits;
  };
  const Case cases[] = {
      {"500", served, 500, std::nullopt, std::nullopt},
      {"429 37", served, 429, "37", std::nullopt},
      {"ratelimit 60:error;transaction:organization, 2700::key", served, 429, std::nullopt,
       "60:error;transaction:organization, 2700::key"},
      {"400", served, 400, std::nullopt, std::nullopt},
      {"hang", served, std::nullopt, std::nullopt, std::nullopt},
      {"reset", served, std::nullopt, std::nullopt, std::nullopt},
      {"ok", refused, std::nullopt, std::nullopt, std::nullopt},
      {"ok", "unknown://SECRETWORD@127.0.0.1" + secretParts, std::nullopt, std::nullopt,
       std::nullopt},
      {"ok", "http://SECRETWORD@[127.0.0.1" + secretParts, std::nullopt, std::nullopt,
       std::nullopt},
  };
  const MinidumpUpload upload{kFields, awkwardBytes(2 << 20), "{}", false};
  // Only a server that never answers meets the total limit.
  const TransferLimits limits{milliseconds(5'000), milliseconds(1'500)};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode + " at " + c.url);
    receiver.setMode(c.mode);
    const Answer answer = postMinidumpUpload(c.url, upload, limits);
    EXPECT_EQ(answer.status, c.status) << answer.error;
    EXPECT_EQ(answer.retryAfter, c.retryAfter);
    EXPECT_EQ(answer.rateLimits, c.rateLimits);
    EXPECT_EQ(answer.error.empty(), c.status.has_value()) << answer.error;
    EXPECT_THAT(answer.error, Not(HasSubstr("SECRET")));
  }
  EXPECT_TRUE(receiver.uploads().empty());
}

// Two entries, one dated by its fields and one left for journalExportEntry to date.
TEST_F(TransportTest, JournalEntriesAreReadBackFromTheListenersJournal) {
  JournalRemote remote(temporary_.path());
  if (!remote.unavailable().empty()) {
    GTEST_SKIP() << remote.unavailable();
  }
  const Fields dated = {{"__REALTIME_TIMESTAMP", "1700000000123456"},
                        {"MESSAGE", "frobnicator crashed: SIGSEGV in frob_crash"},
                        {"PRIORITY", "2"},
                        {"TALVENOR_REPORT", "{\"a\":1,\n\"b\":\"naïve\"}\n"},
                        {"TALVENOR_NOTE", "tab\there"},
                        {"TALVENOR_BYTES", std::string("\x01\x00\xff", 3)},
                        {"lower_case", "dropped"}};
  const Fields undated = {{"MESSAGE", "undated"}};
  for (const Fields& fields : {dated, undated}) {
    const Answer answer = postJournalEntry(remote.url(), journalExportEntry(fields), {});
    ASSERT_TRUE(answer.status) << answer.error;
    EXPECT_GE(*answer.status, 200);
    EXPECT_LT(*answer.status, 300) << answer.body;
  }

  std::string why;
  const std::optional<std::vector<JournalEntry>> entries = remote.entries(why);
  ASSERT_TRUE(entries) << why;
  ASSERT_EQ(entries->size(), 2u);
  const JournalEntry& first = entries->front();
  for (const auto& [name, value] : dated) {
    if (name == "lower_case") {
      EXPECT_EQ(first.count(name), 0u);
    } else {
      EXPECT_TRUE(first.count(name) == 1 && first.at(name) == value) << name;
    }
  }
  EXPECT_EQ(entries->back().at("MESSAGE"), "undated");
}

// The export format's two forms, byte for byte, and the names the journal would refuse.
TEST(JournalExportTest, ValuesTakeTheTextFormOnlyWhenPrintable) {
  using namespace std::string_literals;
  struct Case {
    Fields fields;
    std::string entry;
  };
  const Case cases[] = {
      {{}, "\n"},
      {{{"MESSAGE", "hello = world"}, {"TAB", "a\tb"}, {"EMPTY", ""}, {"U", "naïve"}},
       "MESSAGE=hello = world\nTAB=a\tb\nEMPTY=\nU=naïve\n\n"},
      {{{"M", "a\nb"}}, "M\n\x03\0\0\0\0\0\0\0a\nb\n\n"s},
      {{{"C", "\x01"}}, "C\n\x01\0\0\0\0\0\0\0\x01\n\n"s},
      {{{"DEL", "\x7f"}}, "DEL\n\x01\0\0\0\0\0\0\0\x7f\n\n"s},
      {{{"C1", "\xc2\x85"}}, "C1\n\x02\0\0\0\0\0\0\0\xc2\x85\n\n"s},
      {{{"BAD", "\xff"}}, "BAD\n\x01\0\0\0\0\0\0\0\xff\n\n"s},
      {{{"lower", "x"},
        {"9LIVES", "x"},
        {"", "x"},
        {"A-B", "x"},
        {std::string(65, 'A'), "x"},
        {std::string(64, 'A'), "x"},
        {"_PID", "1"}},
       std::string(64, 'A') + "=x\n_PID=1\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.entry));
    Fields fields = {{"__REALTIME_TIMESTAMP", "1"}};
    fields.insert(fields.end(), c.fields.begin(), c.fields.end());
    EXPECT_EQ(journalExportEntry(fields), "__REALTIME_TIMESTAMP=1\n" + c.entry);
  }
  const std::string large(300, 'x');
  EXPECT_THAT(journalExportEntry({{"__REALTIME_TIMESTAMP", "1"}, {"L", large + "\n"}}),
              ::testing::StartsWith("__REALTIME_TIMESTAMP=1\nL\n\x2d\x01"s));

  // Without a time of its own, an entry is dated now.
  const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const std::string entry = journalExportEntry({{"MESSAGE", "m"}});
  const std::vector<JournalEntry> parsed = test::parseJournalExport(entry);
  ASSERT_EQ(parsed.size(), 1u);
  const std::int64_t dated = std::stoll(parsed.front().at("__REALTIME_TIMESTAMP"));
  EXPECT_GE(dated, now);
  EXPECT_LT(dated, now + 60'000'000);
}

}  // namespace
}  // namespace talvenor::submission
