// `talvenor submit` end to end: real crashes under `talvenor run`, sent to real peers on
// loopback (the minidump receiver on werkzeug's parser, systemd-journal-remote), through the
// faults a network, a server and the machine itself bring, until every report has arrived.
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <simdjson.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <list>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "http_peers.h"
#include "program_runner.h"
#include "project_paths.h"
#include "scoped_environment.h"
#include "talvenor/report_json.h"
#include "temp_directory.h"

#ifndef TALVENOR_MINIDUMP_READER
#define TALVENOR_MINIDUMP_READER "/usr/local/lib/talvenor-tests/minidump-reader"
#endif
#include "../minidump/minidump_reader_tools.h"

namespace talvenor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::JournalEntry;
using test::JournalRemote;
using test::MinidumpReceiver;
using test::Outcome;
using test::readText;
using ::testing::HasSubstr;
using ::testing::Not;

// Quick retries and short limits, so that the faults below take a second at most.
constexpr const char* kQuickNumbers =
    "retry-first-seconds = 1\nretry-longest-seconds = 2\nconnect-timeout-seconds = 1\n"
    "transfer-timeout-seconds = 1\n";

struct Destination {
  std::string kind;
  std::string url;
};

// Where one store's crashes go and what settings its tools read.
struct Place {
  fs::path folder;

  fs::path config() const { return folder / "config.toml"; }
  fs::path containers() const { return folder / "containers"; }

  void configure(bool submit, const std::vector<Destination>& destinations,
                 const std::string& more = kQuickNumbers) const {
    std::string text = std::string("submit = ") + (submit ? "true" : "false") + "\n" + more;
    for (const Destination& destination : destinations) {
      text += "[[destination]]\nkind = \"" + destination.kind + "\"\nurl = \"" + destination.url +
              "\"\n";
    }
    test::writeText(config(), text);
  }

  // The tool with this place's settings and store.
  Outcome talvenor(std::vector<std::string> arguments) const {
    const test::ScopedEnvironment config("TALVENOR_CONFIG", this->config().native());
    const test::ScopedEnvironment containers("TALVENOR_CONTAINERS", this->containers().native());
    arguments.insert(arguments.begin(), test::kTalvenor.native());
    return test::runProgram(arguments, folder);
  }

  // Crashes the test program under `talvenor run`; the report's path, or empty.
  fs::path crash(const std::vector<std::string>& arguments = {}) const {
    std::vector<std::string> command = {"run", "--",
                                        (test::minidumps::kBuilt / "crashing-program").native()};
    command.insert(command.end(), arguments.begin(), arguments.end());
    const Outcome run = talvenor(command);
    const std::string lead = "talvenor: crash report ";
    const std::size_t at = run.err.find(lead);
    if (run.status != 128 + SIGSEGV || at == std::string::npos) {
      ADD_FAILURE() << "no crash report: " << run.status << "\n" << run.err;
      return {};
    }
    return run.err.substr(at + lead.size(), run.err.find('\n', at) - at - lead.size());
  }
};

fs::path besideReport(fs::path report, const char* extension) {
  return report.replace_extension(extension);
}

// Each destination's status in the report's state file, in the order of their keys.
std::vector<std::string> statuses(const fs::path& report) {
  simdjson::dom::parser parser;
  simdjson::dom::object destinations;
  std::vector<std::string> found;
  if (parser.load(besideReport(report, ".submission").native())["destinations"].get(destinations) !=
      simdjson::SUCCESS) {
    return {"no state"};
  }
  for (const auto destination : destinations) {
    std::string_view status;
    found.emplace_back(destination.value["status"].get(status) == simdjson::SUCCESS ? status
                                                                                    : "none");
  }
  return found;
}

bool allSent(const std::vector<fs::path>& reports) {
  for (const fs::path& report : reports) {
    for (const std::string& status : statuses(report)) {
      if (status != "sent") {
        return false;
      }
    }
  }
  return true;
}

// A report captured without consent made pending, as with consent it would have been.
void makePending(const fs::path& report) {
  const fs::path state = besideReport(report, ".submission");
  std::string text = readText(state);
  text = std::regex_replace(text, std::regex(R"re("reason":"submit = false",)re"), "");
  text =
      std::regex_replace(text, std::regex(R"re("status":"held")re"), R"re("status":"pending")re");
  test::writeText(state, text);
}

std::string upperUuid(std::mt19937_64& random) {
  char text[37];
  const std::uint64_t a = random(), b = random();
  std::snprintf(text, sizeof text, "%08X-%04X-4%03X-A%03X-%012llX", static_cast<unsigned>(a >> 32),
                static_cast<unsigned>(a >> 16 & 0xffff), static_cast<unsigned>(a & 0xfff),
                static_cast<unsigned>(b >> 48 & 0xfff),
                static_cast<unsigned long long>(b & 0xffffffffffffULL));
  return text;
}

std::string lower(std::string text) {
  for (char& c : text) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return text;
}

// A copy of a report's document under a new id, with `state` as its state file (and no
// minidump).
fs::path copyReport(const fs::path& report, const std::string& id, const std::string& newId,
                    const std::string& state) {
  const fs::path copy = report.parent_path() / (lower(newId) + ".json");
  std::string document = readText(report);
  const std::string member = "\"id\":\"" + id + "\"";
  const std::size_t at = document.find(member);
  EXPECT_NE(at, std::string::npos);
  document.replace(at, member.size(), "\"id\":\"" + newId + "\"");
  test::writeText(copy, document);
  test::writeText(besideReport(copy, ".submission"), state);
  return copy;
}

TalvenorReport decoded(const fs::path& report) {
  auto decodedReport = decodeReport(readText(report));
  if (!decodedReport) {
    throw std::runtime_error("not a report: " + report.native());
  }
  return *decodedReport;
}

std::string fieldOf(const fs::path& upload, const char* name) {
  simdjson::dom::parser parser;
  std::string_view value;
  if (parser.load((upload / "fields.json").native())[name].get(value) != simdjson::SUCCESS) {
    return "";
  }
  return std::string(value);
}

// How many uploads the receiver took of each report_id; each upload's report part must
// carry the id its field names, duplicates included.
std::map<std::string, int> receivedIds(const MinidumpReceiver& receiver) {
  std::map<std::string, int> ids;
  for (const fs::path& upload : receiver.uploads()) {
    const std::string id = fieldOf(upload, "report_id");
    ++ids[id];
    const auto part = decodeReport(readText(upload / "upload_file_report"));
    EXPECT_TRUE(part && part->id.string() == id) << upload;
  }
  return ids;
}

std::map<std::string, int> journalIds(const std::vector<JournalEntry>& entries) {
  std::map<std::string, int> ids;
  for (const JournalEntry& entry : entries) {
    if (entry.count("TALVENOR_REPORT_ID")) {
      ++ids[entry.at("TALVENOR_REPORT_ID")];
    }
  }
  return ids;
}

class SubmitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string built = test::minidumps::buildCrashingProgram();
    ASSERT_EQ(built, "");
  }

  fs::path folder(const std::string& name) const {
    fs::create_directories(temporary_.path() / name);
    return temporary_.path() / name;
  }
  Place place(const std::string& name) const { return Place{folder(name)}; }

  // A crash captured without consent, then made pending: a report waiting to be sent, with
  // its id and its state's text (for copies of it). Its path is empty when it failed.
  struct Waiting {
    fs::path report;
    std::string id;
    std::string state;
  };
  Waiting waitingCrash(const Place& store, const std::string& url) const {
    store.configure(false, {{"minidump-upload", url}});
    const fs::path report = store.crash();
    if (report.empty()) {
      return {};
    }
    makePending(report);
    return {report, decoded(report).id.string(), readText(besideReport(report, ".submission"))};
  }

  test::ScopedEnvironment noProxy_{"no_proxy", "127.0.0.1,localhost"};
  test::ScopedEnvironment noStop_{"TALVENOR_SUBMIT_STOP_AT", std::nullopt};
  test::TemporaryDirectory temporary_;
};

TEST_F(SubmitTest, WithoutConsentACrashIsHeldUntilItIsNamed) {
  MinidumpReceiver receiver(folder("receiver"));
  if (!receiver.unavailable().empty()) {
    GTEST_SKIP() << receiver.unavailable();
  }
  const Place store = place("store");
  store.configure(false, {{"minidump-upload", receiver.url()}});
  const fs::path report = store.crash();
  ASSERT_FALSE(report.empty());
  EXPECT_EQ(statuses(report), std::vector<std::string>{"held"});

  const Outcome whole = store.talvenor({"submit"});
  EXPECT_EQ(whole.status, 0) << whole.err;
  EXPECT_THAT(whole.err, HasSubstr("submit = false"));
  EXPECT_TRUE(receiver.uploads().empty());
  EXPECT_EQ(statuses(report), std::vector<std::string>{"held"});

  const std::string id = decoded(report).id.string();
  const Outcome named = store.talvenor({"submit", lower(id)});
  EXPECT_EQ(named.status, 0) << named.err;
  EXPECT_EQ(receivedIds(receiver), (std::map<std::string, int>{{id, 1}})) << receiver.log();
  EXPECT_EQ(statuses(report), std::vector<std::string>{"sent"});

  // Named again, it is not sent again, and the tool says why.
  const Outcome again = store.talvenor({"submit", lower(id)});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_THAT(again.err, HasSubstr("was sent to minidump-upload " + receiver.url() + " already"));
  EXPECT_EQ(receiver.uploads().size(), 1u);
}

// Each fault, then recovery: every report arrives at every destination, once, or again under
// the same report_id where an answer was lost; none is lost. The minidump receiver is the
// one that fails; the journal beside it must get each report exactly once all the same.
TEST_F(SubmitTest, EveryReportArrivesOnceTheFaultIsOver) {
  JournalRemote journal(folder("journal"));
  if (!journal.unavailable().empty()) {
    GTEST_SKIP() << journal.unavailable();
  }
  struct Fault {
    std::string name;
    std::string mode;        // how the receiver answers while it fails
    bool down = false;       // nothing listens at its port until it recovers
    std::string stopAt;      // the step the sender is killed at
    int blockedSeconds = 0;  // the server's wait: a submit within it sends nothing
    int lostAnswers = 0;     // uploads taken whose answer never reached the state
  };
  const Fault faults[] = {
      {"down", "ok", true, "", 0, 0},
      {"500", "500", false, "", 0, 0},
      {"retry-after", "429 3", false, "", 3, 0},
      {"rate-limits", "ratelimit 3:error;transaction:organization", false, "", 3, 0},
      {"hang", "hang", false, "", 0, 0},
      {"reset", "reset", false, "", 0, 0},
      {"killed-sending", "ok", false, "sending", 0, 0},
      {"killed-answered", "ok", false, "answered", 0, 1},
  };
  struct Run {
    const Fault* fault = nullptr;
    Place place;
    std::uint16_t port = 0;
    std::optional<MinidumpReceiver> receiver;
    std::vector<fs::path> reports;
    std::vector<std::string> ids;
  };
  std::list<Run> runs;
  auto blockedUntil = std::chrono::steady_clock::now();
  for (const Fault& fault : faults) {
    SCOPED_TRACE(fault.name);
    Run& run = runs.emplace_back();
    run.fault = &fault;
    run.place = place(fault.name);
    std::string url;
    if (fault.down) {
      run.port = test::closedPort();
      url = "http://127.0.0.1:" + std::to_string(run.port) + "/upload";
    } else {
      run.receiver.emplace(run.place.folder);
      ASSERT_EQ(run.receiver->unavailable(), "");
      run.receiver->setMode(fault.mode);
      url = run.receiver->url();
    }
    run.place.configure(false, {{"minidump-upload", url}, {"journal", journal.url()}});
    for (int i = 0; i < 2; ++i) {
      run.reports.push_back(run.place.crash());
      ASSERT_FALSE(run.reports.back().empty());
      makePending(run.reports.back());
      run.ids.push_back(decoded(run.reports.back()).id.string());
    }
    run.place.configure(true, {{"minidump-upload", url}, {"journal", journal.url()}});

    Outcome failed;
    {
      const test::ScopedEnvironment stop("TALVENOR_SUBMIT_STOP_AT", fault.stopAt);
      failed = run.place.talvenor({"submit"});
    }
    // Exits 1, or was killed.
    EXPECT_NE(failed.status, 0) << failed.err;
    EXPECT_FALSE(allSent(run.reports));
    if (fault.blockedSeconds > 0) {
      blockedUntil = std::max(blockedUntil, std::chrono::steady_clock::now() +
                                                std::chrono::seconds(fault.blockedSeconds));
      run.receiver->setMode("ok");
      const Outcome early = run.place.talvenor({"submit"});
      EXPECT_EQ(early.status, 1) << early.err;
      EXPECT_TRUE(run.receiver->uploads().empty());
    }
  }

  std::this_thread::sleep_until(blockedUntil + 200ms);
  std::map<std::string, int> everyId;
  for (Run& run : runs) {
    SCOPED_TRACE(run.fault->name);
    if (run.fault->down) {
      run.receiver.emplace(run.place.folder, run.port);
      ASSERT_EQ(run.receiver->unavailable(), "");
    }
    run.receiver->setMode("ok");
    const Outcome recovered = run.place.talvenor({"submit"});
    EXPECT_EQ(recovered.status, 0) << recovered.err;
    EXPECT_TRUE(allSent(run.reports));

    const std::map<std::string, int> received = receivedIds(*run.receiver);
    int uploads = 0;
    for (const std::string& id : run.ids) {
      EXPECT_GE(received.count(id) ? received.at(id) : 0, 1) << id;
      everyId[id] = 1;
    }
    for (const auto& [id, count] : received) {
      EXPECT_TRUE(everyId.count(id)) << "an upload of no report of this store: " << id;
      uploads += count;
    }
    EXPECT_EQ(uploads, 2 + run.fault->lostAnswers) << run.receiver->log();

    // Nothing is sent twice once its answer is kept.
    const Outcome again = run.place.talvenor({"submit"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(run.receiver->uploads().size(), static_cast<std::size_t>(uploads));
  }

  std::string why;
  const auto entries = journal.entries(why);
  ASSERT_TRUE(entries) << why;
  EXPECT_EQ(journalIds(*entries), everyId);
}

// A mount of its own, undone when the test ends.
class SmallDisk {
 public:
  explicit SmallDisk(const fs::path& at) : at_(at) {
    fs::create_directories(at);
    if (::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=1m") != 0) {
      why_ = std::string("cannot mount a small tmpfs (") + std::strerror(errno) +
             "): the store's full disk needs root";
    }
  }
  ~SmallDisk() {
    if (why_.empty()) {
      ::umount2(at_.c_str(), MNT_DETACH);
    }
  }
  const std::string& unavailable() const { return why_; }

 private:
  fs::path at_;
  std::string why_;
};

// Filled so that not even a state file fits; the space given back when it goes.
class Filler {
 public:
  explicit Filler(fs::path path) : path_(std::move(path)) {
    std::FILE* file = std::fopen(path_.c_str(), "wb");
    const std::string block(4096, 'x');
    while (file != nullptr && std::fwrite(block.data(), 1, block.size(), file) == block.size() &&
           std::fflush(file) == 0) {
    }
    if (file != nullptr) {
      std::fclose(file);
    }
  }
  ~Filler() { fs::remove(path_); }

 private:
  fs::path path_;
};

TEST_F(SubmitTest, AReportStaysPendingWhileItsStateCannotBeWritten) {
  MinidumpReceiver receiver(folder("receiver"));
  if (!receiver.unavailable().empty()) {
    GTEST_SKIP() << receiver.unavailable();
  }
  const Place store = place("store");
  const SmallDisk disk(store.containers());
  if (!disk.unavailable().empty()) {
    GTEST_SKIP() << disk.unavailable();
  }
  store.configure(false, {{"minidump-upload", receiver.url()}});
  const fs::path report = store.crash();
  ASSERT_FALSE(report.empty());
  makePending(report);
  const std::string id = decoded(report).id.string();
  store.configure(true, {{"minidump-upload", receiver.url()}});
  {
    const Filler full(store.containers() / "filler");
    const Outcome failed = store.talvenor({"submit"});
    EXPECT_EQ(failed.status, 1) << failed.err;
    EXPECT_THAT(failed.err, HasSubstr("cannot write its submission state"));
    EXPECT_EQ(statuses(report), std::vector<std::string>{"pending"});
  }
  const Outcome recovered = store.talvenor({"submit"});
  EXPECT_EQ(recovered.status, 0) << recovered.err;
  EXPECT_EQ(statuses(report), std::vector<std::string>{"sent"});
  // The first upload's answer could not be kept: it went again, under the same id.
  EXPECT_EQ(receivedIds(receiver), (std::map<std::string, int>{{id, 2}}));
}

// With consent, the sender a capture starts sends the crash to both destinations; what they
// get is scrubbed of the command line's secrets and the environment, what stays is whole.
TEST_F(SubmitTest, BothDestinationsGetTheCrashWithoutItsSecrets) {
  MinidumpReceiver receiver(folder("receiver"));
  if (!receiver.unavailable().empty()) {
    GTEST_SKIP() << receiver.unavailable();
  }
  JournalRemote journal(folder("journal"));
  if (!journal.unavailable().empty()) {
    GTEST_SKIP() << journal.unavailable();
  }
  const Place store = place("store");
  store.configure(true, {{"minidump-upload", receiver.url()}, {"journal", journal.url()}});
  const std::vector<std::string> secretArguments = {"--password", "hunter2", "--token=abc",
                                                    "api_key=zzz"};
  fs::path report;
  {
    const test::ScopedEnvironment secret("SECRET_ENV", "s3cr3t");
    report = store.crash(secretArguments);
  }
  ASSERT_FALSE(report.empty());
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!allSent({report}) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(allSent({report})) << readText(besideReport(report, ".submission"));
  const TalvenorReport local = decoded(report);

  // What stays is as captured.
  std::vector<std::string> commandLine = {(test::minidumps::kBuilt / "crashing-program").native()};
  commandLine.insert(commandLine.end(), secretArguments.begin(), secretArguments.end());
  ASSERT_TRUE(local.process && local.process->commandLine);
  EXPECT_EQ(*local.process->commandLine, commandLine);

  const std::vector<std::string> secrets = {"hunter2", "token=abc", "zzz", "s3cr3t"};
  const auto expectNoSecret = [&](const std::string& bytes, const std::string& where) {
    for (const std::string& secret : secrets) {
      EXPECT_EQ(bytes.find(secret), std::string::npos) << secret << " in " << where;
    }
  };
  ASSERT_EQ(receiver.uploads().size(), 1u);
  const fs::path upload = receiver.uploads().front();
  for (const auto& file : fs::recursive_directory_iterator(upload)) {
    expectNoSecret(readText(file.path()), file.path().native());
  }
  const std::string sentReport = readText(upload / "upload_file_report");
  EXPECT_THAT(sentReport, HasSubstr(R"("--password","<redacted>","--token=<redacted>")"));

  std::string why;
  const auto entries = journal.entries(why);
  ASSERT_TRUE(entries) << why;
  const fs::path journalFile = temporary_.path() / "journal" / "remote.journal";
  const Outcome exported = test::runProgram(
      {"journalctl", "--file=" + journalFile.native(), "-o", "export", "--no-pager"},
      temporary_.path());
  ASSERT_EQ(exported.status, 0) << exported.err;
  expectNoSecret(exported.out, "journalctl's export");
  expectNoSecret(readText(journalFile), journalFile.native());

  // The journal's entry: its fields, the scrubbed report whole, dated at the crash.
  ASSERT_EQ(entries->size(), 1u);
  const JournalEntry& entry = entries->front();
  const auto field = [&](const char* name) {
    return entry.count(name) ? entry.at(name) : "(none)";
  };
  EXPECT_EQ(field("MESSAGE_ID"), "f3b0d99538324fceb2fcd712dc84e12f");
  EXPECT_EQ(field("TALVENOR_REPORT_ID"), local.id.string());
  EXPECT_EQ(field("TALVENOR_SIGNATURE"), local.signature.value_or("(no signature)"));
  EXPECT_EQ(field("TALVENOR_SIGNAL"), "SIGSEGV");
  EXPECT_EQ(field("TALVENOR_REPORT"), sentReport);
  const auto capturedAt =
      std::chrono::duration_cast<std::chrono::microseconds>(local.capturedAt.time_since_epoch());
  EXPECT_EQ(field("__REALTIME_TIMESTAMP"), std::to_string(capturedAt.count()));

  // The dry run shows what would go, line by line: for a report of the same crash, held.
  store.configure(false, {{"minidump-upload", receiver.url()}, {"journal", journal.url()}});
  fs::path held;
  {
    const test::ScopedEnvironment secret("SECRET_ENV", "s3cr3t");
    held = store.crash(secretArguments);
  }
  ASSERT_FALSE(held.empty());
  const std::string heldId = decoded(held).id.string();
  const Outcome dry = store.talvenor({"submit", "--dry-run", lower(heldId)});
  EXPECT_EQ(dry.status, 0) << dry.err;
  expectNoSecret(dry.out, "the dry run");
  EXPECT_THAT(dry.out,
              HasSubstr(R"("--password","<redacted>","--token=<redacted>","api_key=<redacted>")"));
  EXPECT_THAT(dry.out, HasSubstr("\n  report_id = " + heldId + "\n"));
  EXPECT_TRUE(
      std::regex_search(dry.out, std::regex("\n  upload_file_minidump: [1-9][0-9]* bytes\n")))
      << dry.out;
  for (const char* stream : {"thread list", "exception", "memory list", "command line"}) {
    EXPECT_THAT(dry.out, HasSubstr("\n    " + std::string(stream) + ": ")) << stream;
  }
  EXPECT_THAT(dry.out, Not(HasSubstr("<U+000A>")));
}

TEST_F(SubmitTest, TheReceivedMinidumpWalksToTheReportsFrames) {
  REQUIRE_READER();
  MinidumpReceiver receiver(folder("receiver"));
  if (!receiver.unavailable().empty()) {
    GTEST_SKIP() << receiver.unavailable();
  }
  const Place store = place("store");
  store.configure(false, {{"minidump-upload", receiver.url()}});
  const fs::path report = store.crash();
  ASSERT_FALSE(report.empty());
  const TalvenorReport local = decoded(report);
  const Outcome sent = store.talvenor({"submit", local.id.lowercaseString()});
  ASSERT_EQ(sent.status, 0) << sent.err;
  ASSERT_EQ(receiver.uploads().size(), 1u);

  const fs::path symbols = temporary_.path() / "symbols";
  ASSERT_EQ(test::minidumps::dumpSymbols(test::minidumps::kBuilt / "crashing-program", symbols),
            "");
  const fs::path minidump = receiver.uploads().front() / "upload_file_minidump";
  const auto walked = test::compiled::run(
      "(" + test::compiled::quote(test::minidumps::readerTool("minidump_stackwalk")) + " " +
      test::compiled::quote(minidump.native()) + " " + test::compiled::quote(symbols.native()) +
      " 2>/dev/null)");
  std::vector<std::string> walkedNames;
  for (const std::string& frame : test::minidumps::walkedFrames(walked.output)) {
    walkedNames.push_back(frame.substr(0, frame.find(' ')));
  }
  // The program's own frames, from the fault to main.
  const std::optional<TalvenorReport::Thread> crashed = local.crashedThread();
  ASSERT_TRUE(crashed);
  std::vector<std::string> reported;
  for (const TalvenorReport::Frame& frame : crashed->frames) {
    reported.push_back(test::minidumps::firstSymbol(frame));
    if (reported.back() == "main") {
      break;
    }
  }
  ASSERT_EQ(reported.back(), "main");
  ASSERT_GE(walkedNames.size(), reported.size()) << walked.output;
  walkedNames.resize(reported.size());
  EXPECT_EQ(walkedNames, reported) << walked.output;
}

// A crash loop: of 500 reports of one signature, 10 go today; the next one, on the next
// day, says how many were left out.
TEST_F(SubmitTest, ACrashLoopSendsTheDaysShareAndCountsTheRest) {
  MinidumpReceiver receiver(folder("receiver"));
  if (!receiver.unavailable().empty()) {
    GTEST_SKIP() << receiver.unavailable();
  }
  const Place store = place("store");
  const Waiting waiting = waitingCrash(store, receiver.url());
  ASSERT_FALSE(waiting.report.empty());
  const fs::path& first = waiting.report;
  const std::string& id = waiting.id;
  const std::string& pending = waiting.state;
  std::mt19937_64 random(500);
  std::vector<fs::path> reports = {first};
  while (reports.size() < 500) {
    reports.push_back(copyReport(first, id, upperUuid(random), pending));
  }
  const std::string numbers = std::string(kQuickNumbers) + "per-signature-per-day = 10\n";
  store.configure(true, {{"minidump-upload", receiver.url()}}, numbers);

  const Outcome today = store.talvenor({"submit"});
  EXPECT_EQ(today.status, 0) << today.err.substr(0, 2000);
  EXPECT_EQ(receivedIds(receiver).size(), 10u);
  EXPECT_EQ(receiver.uploads().size(), 10u);
  std::map<std::string, int> byStatus;
  for (const fs::path& report : reports) {
    ++byStatus[statuses(report).front()];
  }
  EXPECT_EQ(byStatus, (std::map<std::string, int>{{"sent", 10}, {"dropped", 490}}));

  // The day passes.
  const fs::path counts = first.parent_path() / ".submission-counts";
  const std::time_t yesterday = std::time(nullptr) - 86400;
  char day[16];
  std::strftime(day, sizeof day, "%Y-%m-%d", std::gmtime(&yesterday));
  const std::string before = readText(counts);
  const std::string after = std::regex_replace(before, std::regex(R"re("day":"[0-9-]+")re"),
                                               std::string("\"day\":\"") + day + "\"");
  ASSERT_NE(after, before);
  ASSERT_THAT(before, HasSubstr("\"leftOut\":490"));
  test::writeText(counts, after);
  const std::string lastId = upperUuid(random);
  const fs::path last = copyReport(first, id, lastId, pending);

  const Outcome tomorrow = store.talvenor({"submit"});
  EXPECT_EQ(tomorrow.status, 0) << tomorrow.err;
  ASSERT_EQ(receiver.uploads().size(), 11u);
  const fs::path upload = receiver.uploads().back();
  EXPECT_EQ(fieldOf(upload, "report_id"), lastId);
  EXPECT_EQ(fieldOf(upload, "left_out"), "490");
  EXPECT_EQ(statuses(last), std::vector<std::string>{"sent"});
}

// `submit --watch` stays running and sends a report that arrives in the store, without being
// told of it.
TEST_F(SubmitTest, TheWatchingSenderSendsWhatArrives) {
  MinidumpReceiver receiver(folder("receiver"));
  if (!receiver.unavailable().empty()) {
    GTEST_SKIP() << receiver.unavailable();
  }
  const Place store = place("store");
  const Waiting waiting = waitingCrash(store, receiver.url());
  ASSERT_FALSE(waiting.report.empty());
  const fs::path& first = waiting.report;
  const std::string& id = waiting.id;
  const std::string& pending = waiting.state;
  store.configure(true, {{"minidump-upload", receiver.url()}});

  const test::ScopedEnvironment config("TALVENOR_CONFIG", store.config().native());
  const test::ScopedEnvironment containers("TALVENOR_CONTAINERS", store.containers().native());
  const pid_t watcher = ::fork();
  ASSERT_GE(watcher, 0);
  if (watcher == 0) {
    ::execl(test::kTalvenor.c_str(), "talvenor", "submit", "--watch", nullptr);
    ::_exit(127);
  }
  const auto arrived = [&](std::size_t count) {
    for (int i = 0; i < 2000 && receivedIds(receiver).size() < count; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return receivedIds(receiver).size() >= count;
  };
  EXPECT_TRUE(arrived(1)) << "the report already there";
  std::mt19937_64 random(7);
  const std::string later = upperUuid(random);
  copyReport(first, id, later, pending);
  EXPECT_TRUE(arrived(2)) << "the report that arrived";
  ::kill(watcher, SIGTERM);
  int status = 0;
  ::waitpid(watcher, &status, 0);
  EXPECT_EQ(receivedIds(receiver), (std::map<std::string, int>{{id, 1}, {later, 1}}));
}

}  // namespace
}  // namespace talvenor
