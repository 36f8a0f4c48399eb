// Reports grouped by their crash signatures: `talvenor list --group`, the filters of `list`,
// `show --signature-why`, and the one-line summaries that name where a crash happened past
// the frames that only delivered it. The stores are made of a few real reports of five kinds
// of crash, copied with new ids and capture times.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <simdjson.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "program_runner.h"
#include "project_paths.h"
#include "run_reports.h"
#include "talvenor/report.h"
#include "talvenor/report_json.h"
#include "talvenor/report_store.h"
#include "temp_directory.h"

namespace talvenor {
namespace {

namespace fs = std::filesystem;
using test::kTalvenor;
using test::Outcome;
using ::testing::AllOf;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using Timestamp = TalvenorReport::Timestamp;

const fs::path kSource = test::kSourceDir / "tests" / "tools" / "crash_kinds.c";
const fs::path kProgram = test::kBinaryDir / "tests" / "crash_kinds";
constexpr const char* kReportFolder = "group.org.talvenor.demo/CrashReports";

// The program's kinds of crash, each from a function of its own.
const std::vector<std::string> kKinds = {"null", "abort", "assert", "divide", "raise"};

// 2026-06-01T00:00:00Z, where the stores' timelines start: in the past, so that a time
// before now can be given as a duration.
const Timestamp kStart =
    Timestamp(std::chrono::sys_days(std::chrono::year(2026) / 6 / 1).time_since_epoch());

std::string timeText(Timestamp time) {
  using namespace std::chrono;
  const auto seconds = floor<std::chrono::seconds>(time);
  const auto day = floor<days>(seconds);
  const year_month_day date(day);
  const hh_mm_ss clock(seconds - day);
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()));
  return text;
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

// One group of `list --group --json`.
struct Group {
  std::string signature;
  std::int64_t count = 0;
  std::string firstSeen, lastSeen;
  std::vector<std::string> programs, reports;
};

std::vector<Group> parseGroups(const std::string& json) {
  simdjson::dom::parser parser;
  simdjson::dom::element document;
  std::vector<Group> groups;
  if (parser.parse(json).get(document) != simdjson::SUCCESS) {
    ADD_FAILURE() << "not JSON: " << json;
    return groups;
  }
  for (simdjson::dom::element item : document.get_array()) {
    Group group;
    group.signature = std::string(item["signature"].get_string().value());
    group.count = item["count"].get_int64().value();
    group.firstSeen = std::string(item["firstSeen"].get_string().value());
    group.lastSeen = std::string(item["lastSeen"].get_string().value());
    for (simdjson::dom::element program : item["programs"].get_array()) {
      group.programs.emplace_back(program.get_string().value());
    }
    for (simdjson::dom::element id : item["reports"].get_array()) {
      group.reports.emplace_back(id.get_string().value());
    }
    groups.push_back(std::move(group));
  }
  return groups;
}

// The real reports, one of each kind, captured once for the whole suite by `talvenor run`,
// with the line it ended with.
struct Captured {
  std::map<std::string, TalvenorReport> reports;
  std::map<std::string, std::string> crashLines;
  std::string skipped;  // why the suite cannot run, when it cannot
  std::string failed;   // what went wrong capturing them
};

Captured captureKinds() {
  Captured captured;
  if (std::system("command -v cc >/dev/null 2>&1") != 0) {
    captured.skipped = "cc is not installed; the crashing program is compiled at test time";
    return captured;
  }
  captured.failed = test::buildProgramOnce(kProgram, {kSource}, [](const std::string& output) {
    return "cc -g -O1 -fno-omit-frame-pointer -o " + test::shellQuote(output) + " " +
           test::shellQuote(kSource.native());
  });
  if (!captured.failed.empty()) {
    return captured;
  }
  const test::TemporaryDirectory temporary;
  const fs::path folder = temporary.path() / "containers" / kReportFolder;
  for (const std::string& kind : kKinds) {
    const auto before = test::entriesOf(folder);
    const Outcome run = test::runProgram(
        {"env", "TALVENOR_CONTAINERS=" + (temporary.path() / "containers").native(),
         "XDG_CONFIG_HOME=" + (temporary.path() / "config").native(), kTalvenor.native(), "run",
         "--", kProgram.native(), kind},
        temporary.path());
    std::vector<fs::path> added;
    for (const fs::path& entry : test::entriesOf(folder)) {
      if (!before.contains(entry)) {
        added.push_back(entry);
      }
    }
    auto report = added.size() == 1 ? decodeReport(test::readText(added[0])) : std::nullopt;
    if (!report) {
      captured.failed = "no report of " + kind + ": " + run.err;
      return captured;
    }
    captured.crashLines[kind] = test::crashLineOf(run.err, added[0]);
    captured.reports.emplace(kind, std::move(*report));
  }
  return captured;
}

class CrashGroupsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { captured_ = new Captured(captureKinds()); }
  static void TearDownTestSuite() {
    delete captured_;
    captured_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(fs::exists(kTalvenor)) << kTalvenor << " is missing: build the project first";
    if (!captured_->skipped.empty()) {
      GTEST_SKIP() << captured_->skipped;
    }
    ASSERT_EQ(captured_->failed, "");
  }

  static const TalvenorReport& real(const std::string& kind) { return captured_->reports.at(kind); }

  fs::path store() const { return temporary_.path() / "store"; }
  fs::path config() const { return temporary_.path() / "config"; }

  // A copy of the kind's real report with a new id, captured at `time`, written to the store.
  TalvenorReport add(const std::string& kind, Timestamp time) const {
    TalvenorReport copy = real(kind);
    copy.id = UUID::random();
    copy.capturedAt = time;
    TalvenorReportStore(store()).write(copy);
    return copy;
  }

  // The tool, reading the test's store, with the test's own configuration folder, so that
  // only the rules that ship with it and the test's own apply.
  Outcome talvenor(const std::vector<std::string>& arguments) const {
    std::vector<std::string> command = {"env", "XDG_CONFIG_HOME=" + config().native(),
                                        kTalvenor.native()};
    command.insert(command.end(), arguments.begin(), arguments.end());
    command.insert(command.end(), {"--store", store().native()});
    return test::runProgram(command, temporary_.path());
  }

  std::vector<Group> groups(std::vector<std::string> arguments = {}) const {
    arguments.insert(arguments.begin(), {"list", "--group", "--json"});
    const Outcome listed = talvenor(arguments);
    EXPECT_EQ(listed.status, 0) << listed.err;
    return parseGroups(listed.out);
  }

  // The short ids `list` printed, in its order.
  std::vector<std::string> listedIDs(std::vector<std::string> arguments) const {
    arguments.insert(arguments.begin(), "list");
    const Outcome listed = talvenor(arguments);
    EXPECT_EQ(listed.status, 0) << listed.err;
    std::vector<std::string> ids;
    for (const std::string& line : linesOf(listed.out)) {
      ids.push_back(line.substr(22, 8));  // after the capture time
    }
    return ids;
  }

  static Captured* captured_;
  test::TemporaryDirectory temporary_;
};

Captured* CrashGroupsTest::captured_ = nullptr;

std::string shortID(const TalvenorReport& report) {
  return report.id.lowercaseString().substr(0, 8);
}

// A thousand reports of the five kinds, in a shuffled order a second apart: five groups,
// whose counts, first and last times and ids are those of the reports stored.
TEST_F(CrashGroupsTest, GroupsAThousandReportsOfFiveKindsByWhatWasStored) {
  const std::map<std::string, int> counts = {
      {"null", 350}, {"abort", 250}, {"assert", 200}, {"divide", 120}, {"raise", 80}};
  std::vector<std::string> order;
  for (const auto& [kind, count] : counts) {
    order.insert(order.end(), static_cast<std::size_t>(count), kind);
  }
  std::shuffle(order.begin(), order.end(), std::mt19937(7));
  std::map<std::string, std::vector<TalvenorReport>> stored;  // by kind, oldest first
  for (std::size_t index = 0; index < order.size(); ++index) {
    stored[order[index]].push_back(add(order[index], kStart + std::chrono::seconds(index)));
  }

  const std::vector<Group> listed = groups();
  ASSERT_EQ(listed.size(), 5u);
  std::set<std::string> signatures;
  std::vector<std::string> kindsByCount = {"null", "abort", "assert", "divide", "raise"};
  for (std::size_t index = 0; index < listed.size(); ++index) {
    const Group& group = listed[index];
    const std::vector<TalvenorReport>& reports = stored[kindsByCount[index]];
    SCOPED_TRACE(kindsByCount[index] + ": " + group.signature);
    EXPECT_EQ(group.count, counts.at(kindsByCount[index]));
    EXPECT_EQ(group.firstSeen, timeText(reports.front().capturedAt));
    EXPECT_EQ(group.lastSeen, timeText(reports.back().capturedAt));
    std::vector<std::string> ids;
    for (const TalvenorReport& report : reports) {
      ids.push_back(report.id.string());
    }
    EXPECT_THAT(group.reports, ElementsAreArray(ids));
    EXPECT_THAT(group.programs, ElementsAreArray({"crash_kinds"}));
    EXPECT_NE(group.signature, "");
    signatures.insert(group.signature);
  }
  EXPECT_EQ(signatures.size(), 5u) << "two kinds share a signature";

  // The same groups as lines under a title line: count, first and last seen, the newest
  // report, the program with its build id, the signature.
  const Outcome text = talvenor({"list", "--group"});
  ASSERT_EQ(text.status, 0) << text.err;
  const std::vector<std::string> lines = linesOf(text.out);
  ASSERT_EQ(lines.size(), 6u) << text.out;
  EXPECT_THAT(lines[0], AllOf(StartsWith("COUNT  FIRST SEEN"), HasSubstr("SIGNATURE")));
  const TalvenorReport& newestNull = stored["null"].back();
  const std::string buildID = newestNull.images.front().buildID.value_or("?").substr(0, 8);
  EXPECT_THAT(lines[1], StartsWith("  350  " + listed[0].firstSeen + "  " + listed[0].lastSeen +
                                   "  " + shortID(newestNull) + "  crash_kinds (" + buildID + ")"));
  EXPECT_TRUE(lines[1].ends_with("  " + listed[0].signature)) << lines[1];
}

// A user's rule file that skips one more frame changes that group's signature, no other,
// and groups the reports stored before it by the new one.
TEST_F(CrashGroupsTest, UserRuleFileRegroupsStoredReports) {
  for (std::size_t index = 0; index < kKinds.size(); ++index) {
    add(kKinds[index], kStart + std::chrono::seconds(2 * index));
    add(kKinds[index], kStart + std::chrono::seconds(2 * index + 1));
  }
  const std::vector<Group> before = groups();
  ASSERT_EQ(before.size(), 5u);
  const auto nullGroup = std::find_if(before.begin(), before.end(), [](const Group& group) {
    return group.signature.find("write_null") != std::string::npos;
  });
  ASSERT_NE(nullGroup, before.end());

  fs::create_directories(config() / "talvenor");
  test::writeText(config() / "talvenor" / "signature-rules",
                  "# the null writes are the caller's fault\nskip write_null\n");
  const std::vector<Group> after = groups();
  ASSERT_EQ(after.size(), 5u);
  std::set<std::string> changed, unchanged;
  for (const Group& group : after) {
    EXPECT_EQ(group.count, 2);
    (std::any_of(before.begin(), before.end(),
                 [&](const Group& old) { return old.signature == group.signature; })
         ? unchanged
         : changed)
        .insert(group.signature);
  }
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_THAT(*changed.begin(), AllOf(Not(HasSubstr("write_null")), StartsWith("main")));

  // show gives the signature by the rules now, and the one written at capture beside it.
  const auto changedGroup = std::find_if(after.begin(), after.end(), [&](const Group& group) {
    return group.signature == *changed.begin();
  });
  const Outcome shown = talvenor({"show", changedGroup->reports.back()});
  EXPECT_THAT(shown.out,
              HasSubstr("\nSignature:      " + changedGroup->signature +
                        "\n                (at capture: " + nullGroup->signature + ")\n"));
  // --signature-why names the user's rule on the frame it skipped.
  const Outcome why = talvenor({"show", changedGroup->reports.back(), "--signature-why"});
  ASSERT_EQ(why.status, 0) << why.err;
  EXPECT_THAT(why.out, StartsWith("Signature: " + changedGroup->signature + "\n"));
  const std::vector<std::string> lines = linesOf(why.out);
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find("write_null") != std::string::npos &&
           line.find("skipped, by rule") != std::string::npos;
  })) << why.out;
}

// The filters choose the reports both of `list` and of `list --group`: capture time (as
// reports write it, or a duration ago), program by name or path, pid, and signal.
TEST_F(CrashGroupsTest, FiltersChooseTheReports) {
  using std::chrono::hours;
  std::map<std::string, TalvenorReport> stored;  // one of each kind, an hour apart
  for (std::size_t index = 0; index < kKinds.size(); ++index) {
    TalvenorReport copy = real(kKinds[index]);
    copy.id = UUID::random();
    copy.capturedAt = kStart + hours(index);
    copy.process->pid = 1000 + static_cast<std::int32_t>(index);
    TalvenorReportStore(store()).write(copy);
    stored.emplace(kKinds[index], copy);
  }
  // Two more, captured relative to now: one of another program.
  const auto now = std::chrono::system_clock::now();
  stored.emplace("old", add("divide", std::chrono::floor<std::chrono::seconds>(now) - hours(3)));
  TalvenorReport recent = real("abort");
  recent.id = UUID::random();
  recent.capturedAt = std::chrono::floor<std::chrono::seconds>(now) - std::chrono::minutes(30);
  recent.app.executable = "other";
  recent.process->executablePath = "/opt/other/other";
  TalvenorReportStore(store()).write(recent);
  stored.emplace("recent", recent);
  const fs::path link = temporary_.path() / "link-to-program";
  fs::create_symlink(kProgram, link);

  struct Case {
    std::vector<std::string> filters;
    std::vector<std::string> expected;  // oldest first
  };
  const std::string hour1 = timeText(kStart + hours(1));
  const std::string hour3 = timeText(kStart + hours(3));
  const std::vector<std::string> realOnes = {"null", "abort", "assert", "divide", "raise"};
  const Case cases[] = {
      {{"--since", hour3}, {"divide", "raise", "old", "recent"}},
      {{"--until", hour1}, {"null", "abort"}},
      {{"--since", hour1, "--until", hour3}, {"abort", "assert", "divide"}},
      {{"--since", "2h"}, {"recent"}},
      {{"--since", "200m", "--until", "120m"}, {"old"}},
      {{"--program", "crash_kinds", "--since", "1d"}, {"old"}},
      {{"--program", kProgram.native(), "--until", "2h"},
       {"null", "abort", "assert", "divide", "raise", "old"}},
      {{"--program", link.native(), "--signal", "SIGFPE"}, {"divide", "old"}},
      {{"--program", "other"}, {"recent"}},
      {{"--program", "/opt/other/other"}, {"recent"}},
      {{"--program", "crasher"}, {}},
      {{"--pid", "1002"}, {"assert"}},
      {{"--signal", "SEGV"}, {"null", "raise"}},
      {{"--signal", "sigabrt"}, {"abort", "assert", "recent"}},
      {{"--signal", "8", "--pid", "1003"}, {"divide"}},
  };
  for (const Case& filtered : cases) {
    std::string trace;
    for (const std::string& argument : filtered.filters) {
      trace += argument + " ";
    }
    SCOPED_TRACE(trace);
    std::vector<std::string> expected;
    std::set<std::string> expectedKinds;
    for (const std::string& name : filtered.expected) {
      expected.push_back(shortID(stored.at(name)));
      expectedKinds.insert(name == "old" ? "divide" : name == "recent" ? "abort" : name);
    }
    EXPECT_THAT(listedIDs(filtered.filters), ElementsAreArray(expected));
    // The groups are those of the same reports.
    std::int64_t grouped = 0;
    const std::vector<Group> listed = groups(filtered.filters);
    for (const Group& group : listed) {
      grouped += group.count;
    }
    EXPECT_EQ(grouped, static_cast<std::int64_t>(expected.size()));
    EXPECT_EQ(listed.size(), expectedKinds.size());
  }
}

// A value a filter cannot use is a usage error, in one line naming the option; nothing is
// listed.
TEST_F(CrashGroupsTest, RefusesFilterValuesItCannotUse) {
  add("null", kStart);
  const std::string id = real("null").id.lowercaseString();
  struct Case {
    std::vector<std::string> arguments;
    std::string message;
  };
  const Case cases[] = {
      {{"list", "--since", "yesterday"},
       "--since: \"yesterday\" is neither a time as reports write it"},
      {{"list", "--group", "--until", "2026-13-01T00:00:00Z"}, "--until: \"2026-13-01T00:00:00Z\""},
      {{"list", "--since", "2026-06-01 00:00:00"}, "--since: "},
      {{"list", "--since", "5y"}, "--since: \"5y\""},
      {{"list", "--since", "-5h"}, "--since: \"-5h\""},
      {{"list", "--pid", "0"}, "--pid: \"0\" is not a process id"},
      {{"list", "--pid", "12a"}, "--pid: \"12a\" is not a process id"},
      {{"list", "--pid", "99999999999"}, "--pid: "},
      {{"list", "--signal", "SIGFOO"}, "--signal: \"SIGFOO\" is no signal"},
      {{"list", "--signal", "65"}, "--signal: \"65\" is no signal"},
      {{"list", "--since", "2026-06-02T00:00:00Z", "--until", "2026-06-01T00:00:00Z"},
       "--since 2026-06-02T00:00:00Z is after --until 2026-06-01T00:00:00Z"},
      {{"list", "main", "--signature", "main"}, "excludes"},
      {{"show", "last", "--json", "--signature-why"}, "excludes"},
      {{"show", id, "--program", "crash_kinds"}, "--program goes with \"last\" only"},
      {{"show", "last", "--program", "crasher"}, "no reports of the program \"crasher\""},
  };
  for (const Case& refused : cases) {
    SCOPED_TRACE(refused.arguments[1] + " " + refused.arguments.back());
    const Outcome outcome = talvenor(refused.arguments);
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.out, "");
    EXPECT_THAT(outcome.err, AllOf(StartsWith("talvenor: "), HasSubstr(refused.message)));
    EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << outcome.err;
  }
}

// `list SIGNATURE-PREFIX` and `--signature TEXT` list the reports of one group; a prefix
// of several signatures, or of none, is refused, and one that looks like a report id says
// that `show` takes those.
TEST_F(CrashGroupsTest, ListsTheReportsOfOneSignature) {
  std::map<std::string, std::vector<std::string>> ids;  // short ids by kind, oldest first
  for (std::size_t index = 0; index < kKinds.size(); ++index) {
    for (int copy = 0; copy < 2; ++copy) {
      const auto time = kStart + std::chrono::seconds(10 * index + static_cast<std::size_t>(copy));
      ids[kKinds[index]].push_back(shortID(add(kKinds[index], time)));
    }
  }
  // A crash in a function whose name starts as another's does.
  TalvenorReport twin = real("null");
  twin.id = UUID::random();
  for (TalvenorReport::Thread& thread : twin.threads) {
    for (TalvenorReport::Frame& frame : thread.frames) {
      for (TalvenorReport::Symbol& symbol : frame.symbols) {
        if (symbol.name == "write_null") {
          symbol.name = "write_null_twice";
        }
      }
    }
  }
  TalvenorReportStore(store()).write(twin);

  std::string divideSignature;
  for (const Group& group : groups()) {
    if (group.signature.find("divide") != std::string::npos) {
      divideSignature = group.signature;
    }
  }
  ASSERT_NE(divideSignature, "");
  EXPECT_THAT(listedIDs({"--signature", divideSignature}), ElementsAreArray(ids["divide"]));
  const std::string prefix = divideSignature.substr(0, divideSignature.find(' '));
  EXPECT_THAT(listedIDs({prefix}), ElementsAreArray(ids["divide"]));
  const std::vector<Group> one = groups({prefix});
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].signature, divideSignature);
  EXPECT_EQ(one[0].count, 2);
  EXPECT_THAT(listedIDs({"--signature", divideSignature + " | nothing"}), ::testing::IsEmpty());

  const Outcome ambiguous = talvenor({"list", "write_null"});
  EXPECT_EQ(ambiguous.status, 2);
  EXPECT_THAT(ambiguous.err,
              AllOf(HasSubstr("signature prefix \"write_null\" is ambiguous: 2 signatures"),
                    HasSubstr("write_null_twice")));
  const Outcome id = talvenor({"list", ids["abort"].front()});
  EXPECT_EQ(id.status, 2);
  EXPECT_THAT(id.err, AllOf(HasSubstr("no crash signature starts with"),
                            HasSubstr("talvenor show " + ids["abort"].front())));
}

// The one-line summaries (`run`'s last line, `list`, the header of `show`) name the frame the
// signature starts with, not the C library's delivery of the signal; --signature-why shows
// each frame with what the rules did to it.
TEST_F(CrashGroupsTest, SummariesNameTheFrameTheSignatureKept) {
  struct Case {
    std::string kind;
    std::string function;
    std::string line;  // what its crashing line holds
  };
  const Case cases[] = {
      {"null", "write_null", "*where = 1;"},
      {"abort", "give_up", "abort();"},
      {"assert", "check_answer", "assert(answer == 42"},
      {"divide", "divide", "dividend / divisor"},
      {"raise", "raise_here", "raise(SIGSEGV);"},
  };
  for (const Case& crash : cases) {
    SCOPED_TRACE(crash.kind);
    const std::string place = crash.function + " (crash_kinds.c:" +
                              std::to_string(test::lineOf(kSource, crash.line).value_or(0)) + ")";
    EXPECT_THAT(captured_->crashLines[crash.kind], HasSubstr(" in " + place + "; see: "));

    fs::remove_all(store());
    const TalvenorReport report = add(crash.kind, kStart);
    // A list line names the headline where there is one (the C library's assertion
    // message), else the place.
    const Outcome listed = talvenor({"list"});
    const std::vector<std::string> headline = report.headlineMessages();
    EXPECT_THAT(listed.out,
                HasSubstr(headline.empty() ? "  at " + place + "\n" : "  " + headline.front()));
    const Outcome shown = talvenor({"show", "last"});
    EXPECT_THAT(shown.out, HasSubstr("\nTop frame:      " + crash.function + " + "));
    const std::vector<Group> listedGroups = groups();
    ASSERT_EQ(listedGroups.size(), 1u);
    EXPECT_THAT(shown.out, HasSubstr("\nSignature:      " + listedGroups[0].signature + "\n"));

    const Outcome why = talvenor({"show", shortID(report), "--signature-why"});
    ASSERT_EQ(why.status, 0) << why.err;
    const std::vector<std::string> lines = linesOf(why.out);
    ASSERT_GE(lines.size(), 3u) << why.out;
    EXPECT_EQ(lines[0], "Signature: " + listedGroups[0].signature);
    EXPECT_THAT(lines[1], StartsWith("Crashed thread 0 "));
    // One line per frame of the crashed thread; the first kept is the summary's.
    EXPECT_EQ(lines.size(), 2 + report.crashedThread()->frames.size()) << why.out;
    const auto kept = std::find_if(lines.begin() + 2, lines.end(), [](const std::string& line) {
      return line.ends_with("  kept");
    });
    ASSERT_NE(kept, lines.end()) << why.out;
    EXPECT_THAT(*kept, HasSubstr(" " + place + " "));
    for (auto line = lines.begin() + 2; line != kept; ++line) {
      EXPECT_THAT(*line, HasSubstr("  skipped, by rule: "));
    }
  }
  // The abort's delivery: the C library's raise and abort, skipped by the shipped rules.
  EXPECT_THAT(captured_->crashLines["abort"], StartsWith("crash_kinds crashed: SIGABRT"));
}

// `show last --program NAME` shows the newest report of that program.
TEST_F(CrashGroupsTest, ShowsTheNewestReportOfAProgram) {
  const TalvenorReport older = add("null", kStart);
  TalvenorReport other = real("abort");
  other.id = UUID::random();
  other.capturedAt = kStart + std::chrono::hours(1);
  other.app.executable = "other";
  other.process->executablePath = "/opt/other/other";
  TalvenorReportStore(store()).write(other);
  for (const std::string& program : {std::string("crash_kinds"), kProgram.native()}) {
    const Outcome shown = talvenor({"show", "last", "--program", program});
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_THAT(shown.out, StartsWith("Report " + older.id.lowercaseString() + ","));
  }
  EXPECT_THAT(talvenor({"show", "last"}).out,
              StartsWith("Report " + other.id.lowercaseString() + ","));
}

}  // namespace
}  // namespace talvenor
