#include "talvenor/submission/sender.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <map>
#include <random>
#include <span>
#include <sstream>
#include <utility>

#include "state_files.h"
#include "talvenor/minidump/minidump_redaction.h"
#include "talvenor/report_journal.h"
#include "talvenor/report_json.h"
#include "talvenor/report_store.h"
#include "talvenor/secret_redaction.h"

namespace talvenor::submission {
namespace {

// A minidump is at most 16 MiB as written; anything much larger beside a report is not one.
constexpr std::size_t kMinidumpLimit = 32 << 20;
// The file of the destinations' own wishes (Retry-After, rate limits): "KEY UNIX_SECONDS"
// lines, until when nothing goes to that destination.
constexpr const char* kBlockedFile = ".submission-blocked";

std::string keyOf(const SenderDestination& destination) {
  return destinationKey(destination.kind, destination.url);
}

// The bytes of the regular file at `path`, at most `limit`; absent when there is none, it is
// larger, or anything but a regular file (never through a link, never waiting on a FIFO).
std::optional<std::string> readSmallFile(const std::filesystem::path& path, std::size_t limit) {
  std::string why;
  return detail::readStateFile(path, why, limit).text;
}

// Until when each destination asked for nothing more.
std::map<std::string, Time> readBlocked(const std::filesystem::path& store) {
  std::map<std::string, Time> blocked;
  const auto text = readSmallFile(store / kBlockedFile, 64 * 1024);
  if (!text) {
    return blocked;
  }
  std::istringstream lines(*text);
  std::string key;
  long long seconds = 0;
  while (lines >> key >> seconds) {
    blocked[key] = Time(std::chrono::seconds(seconds));
  }
  return blocked;
}

void writeBlocked(const std::filesystem::path& store, const std::map<std::string, Time>& blocked,
                  Time now) {
  std::string text;
  for (const auto& [key, until] : blocked) {
    if (until > now) {
      text +=
          key + " " +
          std::to_string(
              std::chrono::duration_cast<std::chrono::seconds>(until.time_since_epoch()).count()) +
          "\n";
    }
  }
  const std::filesystem::path path = store / kBlockedFile;
  const std::filesystem::path temporary = path.native() + ".tmp-" + std::to_string(::getpid());
  const int fd =
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    return;
  }
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
  }
}

// One line for the journal's MESSAGE: "PROGRAM crashed: SIGNAL (CODE): HEADLINE".
std::string messageOf(const TalvenorReport& report) {
  std::string message = crashProgramName(report).value_or("a program") + " crashed";
  if (report.process && report.process->signal) {
    message += ": " + report.process->signal->name;
    if (report.process->signal->codeName) {
      message += " (" + *report.process->signal->codeName + ")";
    }
  } else if (report.reason.signalName) {
    message += ": " + *report.reason.signalName;
  }
  if (const auto headline = report.headline()) {
    message += ": " + headline->substr(0, headline->find('\n'));
  }
  return message;
}

// What one report sends, made once for every destination.
struct Outgoing {
  std::string report;  // the redacted report's document
  std::optional<std::string> minidump;
  TalvenorReport redacted;
};

Outgoing outgoingOf(const TalvenorReport& report, const std::filesystem::path& reportPath,
                    const SenderSettings& settings) {
  TalvenorReport redacted = redactedForSubmission(report);
  Outgoing outgoing{encodeReport(redacted), std::nullopt, std::move(redacted)};
  std::filesystem::path minidumpPath = reportPath;
  if (const auto bytes = readSmallFile(minidumpPath.replace_extension(".dmp"), kMinidumpLimit)) {
    const auto scrubbed = minidump::redactedMinidump(
        std::as_bytes(std::span(bytes->data(), bytes->size())), settings.environment);
    if (scrubbed) {
      outgoing.minidump.emplace(reinterpret_cast<const char*>(scrubbed->data()), scrubbed->size());
    }
  }
  return outgoing;
}

Fields uploadFields(const TalvenorReport& report, std::uint64_t leftOut) {
  Fields fields = {{"report_id", report.id.string()}};
  if (const auto program = crashProgramName(report)) {
    fields.emplace_back("prod", *program);
  }
  if (report.app.version) {
    fields.emplace_back("ver", *report.app.version);
  }
  if (report.signature) {
    fields.emplace_back("signature", *report.signature);
  }
  if (const auto buildID = report.executableBuildID()) {
    fields.emplace_back("build_id", *buildID);
  }
  if (leftOut > 0) {
    fields.emplace_back("left_out", std::to_string(leftOut));
  }
  return fields;
}

Fields journalFields(const Outgoing& outgoing, std::uint64_t leftOut, std::size_t reportBytes) {
  // Dated at the crash, not at the send.
  const auto captured = std::chrono::duration_cast<std::chrono::microseconds>(
      outgoing.redacted.capturedAt.time_since_epoch());
  Fields fields = {{"__REALTIME_TIMESTAMP", std::to_string(captured.count())},
                   {"MESSAGE", messageOf(outgoing.redacted)},
                   {"PRIORITY", "2"}};
  for (auto& field : crashJournalFields(outgoing.redacted)) {
    fields.push_back(std::move(field));
  }
  if (leftOut > 0) {
    fields.emplace_back("TALVENOR_LEFT_OUT", std::to_string(leftOut));
  }
  if (outgoing.report.size() <= reportBytes) {
    fields.emplace_back("TALVENOR_REPORT", outgoing.report);
  } else {
    fields.emplace_back("TALVENOR_REPORT_BYTES", std::to_string(outgoing.report.size()));
  }
  return fields;
}

void printFields(const std::function<void(std::string_view)>& print, const Fields& fields) {
  for (const auto& [name, value] : fields) {
    if (name == "TALVENOR_REPORT") {
      continue;  // printed whole below
    }
    print("  " + name + " = " + value.substr(0, value.find('\n')) +
          (value.find('\n') == std::string::npos ? "" : " ...") + "\n");
  }
}

void printDryRun(const std::function<void(std::string_view)>& print,
                 const SenderDestination& destination, const Outgoing& outgoing,
                 const Fields& fields) {
  print(destination.shown + ": report " + outgoing.redacted.id.string() + "\n");
  printFields(print, fields);
  if (destination.kind == "minidump-upload") {
    if (outgoing.minidump) {
      const auto bytes =
          std::as_bytes(std::span(outgoing.minidump->data(), outgoing.minidump->size()));
      print("  upload_file_minidump: " + std::to_string(bytes.size()) + " bytes\n");
      for (const minidump::StreamInfo& stream : minidump::minidumpStreams(bytes)) {
        print("    " + stream.name + ": " + std::to_string(stream.size) + " bytes\n");
      }
    } else {
      print("  upload_file_minidump: none\n");
    }
    print("  upload_file_report:\n");
  } else {
    print("  TALVENOR_REPORT:\n");
  }
  print(outgoing.report + "\n");
}

// A report of the store, with what the sender needs of its files.
struct Stored {
  TalvenorReport report;
  std::filesystem::path path;
  std::uint64_t bytes = 0;
  bool named = false;
};

bool waits(const DestinationState& state) {
  return state.status == Status::pending || state.status == Status::failed;
}

class Sender {
 public:
  Sender(const std::filesystem::path& store, const SenderSettings& settings,
         const SendRequest& request, const std::function<void(const std::string&)>& log,
         const std::function<void(std::string_view)>& print)
      : store_(store),
        settings_(settings),
        request_(request),
        log_(log),
        print_(print),
        random_(std::random_device{}()),
        counts_(SignatureCounts::read(store)),
        blocked_(readBlocked(store)) {}

  SendResult run(std::vector<Stored> reports) {
    now_ = Clock::now();
    applyWaitingLimits(reports);
    for (Stored& stored : reports) {
      sendOne(stored);
    }
    if (!request_.dryRun) {
      keepStoreWithinItsLimit(reports);
      std::string why;
      if (!counts_.write(store_, why)) {
        log_("cannot keep the signature counts: " + why);
      }
      writeBlocked(store_, blocked_, now_);
    }
    return result_;
  }

 private:
  std::optional<SubmissionState> stateOf(const Stored& stored) {
    std::string why;
    auto state = readSubmissionState(stateBeside(stored.path), why);
    if (!state) {
      log_("report " + stored.report.id.lowercaseString() +
           ": its submission state is unreadable (" + why + "); it is left as it is");
      ++result_.pending;
    }
    return state;
  }

  bool save(const Stored& stored, const SubmissionState& state) {
    std::string why;
    if (!writeSubmissionState(stateBeside(stored.path), state, why)) {
      log_("report " + stored.report.id.lowercaseString() +
           ": cannot write its submission state (" + why + "); it will be sent again");
      return false;
    }
    return true;
  }

  // Past the store's limit, removes the oldest reports that every destination has, and
  // says so of the rest.
  void keepStoreWithinItsLimit(std::vector<Stored>& reports) {
    std::uint64_t total = 0;
    for (const Stored& stored : reports) {
      total += stored.bytes;
    }
    if (settings_.maxStoreBytes == 0 || total <= settings_.maxStoreBytes) {
      return;
    }
    std::sort(reports.begin(), reports.end(), [](const Stored& a, const Stored& b) {
      return a.report.capturedAt < b.report.capturedAt;  // oldest first
    });
    const TalvenorReportStore store(store_);
    for (const Stored& stored : reports) {
      if (total <= settings_.maxStoreBytes) {
        return;
      }
      std::string why;
      const auto state = readSubmissionState(stateBeside(stored.path), why);
      const bool everywhere =
          state && std::all_of(settings_.destinations.begin(), settings_.destinations.end(),
                               [&](const SenderDestination& destination) {
                                 const auto found = state->destinations.find(keyOf(destination));
                                 return found != state->destinations.end() &&
                                        found->second.status == Status::sent;
                               });
      if (everywhere) {
        store.remove(stored.report);
        total -= std::min(total, stored.bytes);
        log_("report " + stored.report.id.lowercaseString() +
             " is removed, sent everywhere: the store passed its limit of " +
             std::to_string(settings_.maxStoreBytes) + " bytes");
      }
    }
    log_("the store holds " + std::to_string(total) + " bytes, past its limit of " +
         std::to_string(settings_.maxStoreBytes) +
         ", in reports not yet sent everywhere: none of those is removed");
  }

  // Drops what has waited too long, and past the bytes of what may wait, the oldest first.
  void applyWaitingLimits(std::vector<Stored>& reports) {
    if (request_.dryRun) {
      return;
    }
    std::sort(reports.begin(), reports.end(), [](const Stored& a, const Stored& b) {
      return a.report.capturedAt > b.report.capturedAt;  // newest first
    });
    std::uint64_t waiting = 0;
    for (Stored& stored : reports) {
      if (stored.named) {
        continue;
      }
      auto state = stateOf(stored);
      if (!state) {
        continue;
      }
      bool waitsSomewhere = false;
      for (const auto& [key, destination] : state->destinations) {
        waitsSomewhere = waitsSomewhere || waits(destination);
      }
      if (!waitsSomewhere) {
        continue;
      }
      std::optional<std::string> why;
      if (now_ - stored.report.capturedAt > settings_.maxWaitingAge) {
        why = "it waited longer than " + std::to_string(settings_.maxWaitingAge.count() / 3600) +
              " hours";
      } else if (waiting + stored.bytes > settings_.maxWaitingBytes) {
        why = "the reports waiting to be sent passed " + std::to_string(settings_.maxWaitingBytes) +
              " bytes";
      } else {
        waiting += stored.bytes;
        continue;
      }
      for (auto& [key, destination] : state->destinations) {
        if (waits(destination)) {
          destination.status = Status::dropped;
          destination.reason = *why;
        }
      }
      log_("report " + stored.report.id.lowercaseString() + " is dropped: " + *why);
      save(stored, *state);
    }
  }

  void sendOne(const Stored& stored) {
    auto state = stateOf(stored);
    if (!state) {
      return;
    }
    std::optional<Outgoing> outgoing;
    bool changed = false;
    for (const SenderDestination& destination : settings_.destinations) {
      const std::string key = keyOf(destination);
      auto found = state->destinations.find(key);
      if (found == state->destinations.end()) {
        // Captured before this destination was known, or without consent recorded.
        DestinationState held;
        held.status = Status::held;
        held.shown = destination.shown;
        held.reason = "captured without consent";
        found = state->destinations.emplace(key, std::move(held)).first;
      }
      DestinationState& at = found->second;
      at.shown = destination.shown;
      if (!due(stored, key, at)) {
        continue;
      }
      if (!outgoing) {
        try {
          outgoing = outgoingOf(stored.report, stored.path, settings_);
        } catch (const std::exception& error) {
          log_("report " + stored.report.id.lowercaseString() + " cannot be sent: " + error.what());
          ++result_.pending;
          return;
        }
      }
      changed = tryOne(stored, destination, key, at, *outgoing) || changed;
      if (changed && !request_.dryRun && !save(stored, *state)) {
        ++result_.pending;
        return;
      }
    }
  }

  // Whether the report goes to the destination now; counts it where it does not.
  bool due(const Stored& stored, const std::string& key, DestinationState& at) {
    const std::string id = stored.report.id.lowercaseString();
    switch (at.status) {
      case Status::sent:
        if (stored.named) {
          log_("report " + id + " was sent to " + at.shown + " already" +
               (at.serverId && !at.serverId->empty() ? " (its id there: " + *at.serverId + ")"
                                                     : std::string()));
        }
        return false;
      case Status::final:
        if (stored.named) {
          log_("report " + id + " was refused by " + at.shown +
               " for good: " + at.reason.value_or("no reason kept"));
        }
        ++result_.refused;
        return false;
      case Status::held:
        if (!stored.named) {
          ++result_.held;
          return false;
        }
        break;
      case Status::dropped:
        if (!stored.named) {
          ++result_.dropped;
          return false;
        }
        break;
      case Status::failed:
        if (request_.waitOutBackoff && !stored.named && at.nextTry && *at.nextTry > now_) {
          noteWaiting(*at.nextTry);
          return false;
        }
        break;
      case Status::pending:
        break;
    }
    if (const auto blocked = blocked_.find(key);
        blocked != blocked_.end() && blocked->second > now_) {
      noteWaiting(blocked->second);
      return false;
    }
    return true;
  }

  void noteWaiting(Time until) {
    ++result_.pending;
    if (!result_.nextDue || until < *result_.nextDue) {
      result_.nextDue = until;
    }
  }

  // One try; true when the state changed.
  bool tryOne(const Stored& stored, const SenderDestination& destination, const std::string& key,
              DestinationState& at, const Outgoing& outgoing) {
    const std::string id = stored.report.id.lowercaseString();
    const std::string signature = stored.report.signature.value_or("");
    if (!stored.named && !counts_.allows(key, signature, now_, settings_.perSignaturePerDay)) {
      if (request_.dryRun) {
        print("  (left out: " + std::to_string(settings_.perSignaturePerDay) +
              " of this signature were sent today)\n");
        return false;
      }
      counts_.leftOut(key, signature);
      at.status = Status::dropped;
      at.reason = "the limit of " + std::to_string(settings_.perSignaturePerDay) +
                  " a day of one signature";
      log_("report " + id + " is not sent to " + destination.shown + ": " + *at.reason);
      ++result_.dropped;
      return true;
    }
    const std::uint64_t leftOut = counts_.leftOutCount(key, signature);
    Answer answer;
    if (destination.kind == "journal") {
      const Fields fields = journalFields(outgoing, leftOut, settings_.journalReportBytes);
      if (request_.dryRun) {
        printDryRun(print_, destination, outgoing, fields);
        return false;
      }
      step("sending");
      answer = postJournalEntry(destination.url, journalExportEntry(fields), settings_.transfer);
    } else {
      MinidumpUpload upload{uploadFields(outgoing.redacted, leftOut), outgoing.minidump,
                            outgoing.report, destination.gzip};
      if (request_.dryRun) {
        printDryRun(print_, destination, outgoing, upload.fields);
        return false;
      }
      step("sending");
      answer = postMinidumpUpload(destination.url, upload, settings_.transfer);
    }
    step("answered");
    const Judgement judgement = judge(answer, Clock::now());
    ++at.attempts;
    at.lastTry = now_;
    at.httpStatus = answer.status;
    switch (judgement.verdict) {
      case Verdict::sent:
        at.status = Status::sent;
        at.serverId = judgement.text;
        at.sentAt = Clock::now();
        at.reason.reset();
        at.nextTry.reset();
        counts_.sent(key, signature, now_);
        ++result_.sent;
        break;
      case Verdict::retry: {
        at.status = Status::failed;
        at.reason = judgement.text;
        Time next = nextTryAfter(settings_.retry, at.attempts, now_, random_);
        if (judgement.notBefore) {
          next = std::max(next, *judgement.notBefore);
          Time& blocked = blocked_[key];
          blocked = std::max(blocked, *judgement.notBefore);
        }
        at.nextTry = next;
        noteWaiting(next);
        break;
      }
      case Verdict::final:
        at.status = Status::final;
        at.reason = judgement.text;
        log_("report " + id + " was refused by " + destination.shown + ": " + judgement.text);
        ++result_.refused;
        break;
    }
    return true;
  }

  void step(std::string_view name) const {
    if (settings_.step) {
      settings_.step(name);
    }
  }
  void print(const std::string& text) const {
    if (print_) {
      print_(text);
    }
  }

  std::filesystem::path store_;
  const SenderSettings& settings_;
  const SendRequest& request_;
  const std::function<void(const std::string&)>& log_;
  const std::function<void(std::string_view)>& print_;
  std::mt19937_64 random_;
  SignatureCounts counts_;
  std::map<std::string, Time> blocked_;
  Time now_;
  SendResult result_;
};

std::uint64_t sizeOnDisk(const std::filesystem::path& path) {
  std::error_code ignored;
  std::uint64_t bytes = 0;
  for (const char* beside : {".json", ".dmp"}) {
    std::filesystem::path file = path;
    const auto size = std::filesystem::file_size(file.replace_extension(beside), ignored);
    bytes += ignored ? 0 : size;
  }
  return bytes;
}

}  // namespace

bool recordCapture(const std::filesystem::path& reportPath, const SenderSettings& settings,
                   std::string& why) {
  if (settings.destinations.empty()) {
    return true;
  }
  const std::filesystem::path path = stateBeside(reportPath);
  auto state = readSubmissionState(path, why);
  if (!state) {
    return false;
  }
  for (const SenderDestination& destination : settings.destinations) {
    DestinationState& at = state->destinations[keyOf(destination)];
    at.shown = destination.shown;
    at.status = settings.consent ? Status::pending : Status::held;
    at.reason = settings.consent ? std::nullopt : std::optional<std::string>("submit = false");
  }
  return writeSubmissionState(path, *state, why);
}

SendResult sendReports(const std::filesystem::path& store, const SenderSettings& settings,
                       const SendRequest& request,
                       const std::function<void(const std::string&)>& log,
                       const std::function<void(std::string_view)>& print) {
  std::optional<StoreLock> lock;
  if (!request.dryRun) {
    std::optional<StoreLock> taken = StoreLock::tryAcquire(store);
    if (!taken) {
      SendResult busy;
      busy.busy = true;
      return busy;
    }
    lock.emplace(std::move(*taken));
  }
  const TalvenorReportStore reports(store);
  std::vector<Stored> chosen;
  for (TalvenorReport& report : reports.reports()) {
    const std::filesystem::path path = reports.url(report.id);
    const bool named = std::any_of(request.named.begin(), request.named.end(),
                                   [&](const std::filesystem::path& p) { return p == path; });
    if (named || request.wholeStore) {
      chosen.push_back(Stored{std::move(report), path, sizeOnDisk(path), named});
    }
  }
  return Sender(store, settings, request, log, print).run(std::move(chosen));
}

}  // namespace talvenor::submission
