#include "talvenor/submission/delivery_policy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <utility>
#include <vector>

#include "state_files.h"
#include "talvenor/foundation/folder.h"
#include "talvenor/utf8.h"

namespace talvenor::submission {
namespace {

namespace chrono = std::chrono;

// The longest wait a server may ask for: a Retry-After of more is taken as this much, as
// HTTP's own rules for delta-seconds say (2^31 seconds, some 68 years).
constexpr std::uint64_t kLongestAskedSeconds = std::uint64_t{1} << 31;

std::string_view trimmed(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  const std::size_t start = text.find_first_not_of(kSpace);
  if (start == std::string_view::npos) {
    return {};
  }
  return text.substr(start, text.find_last_not_of(kSpace) - start + 1);
}

// `now` plus `seconds`, as late as the clock goes when that is past its end.
Time later(Time now, std::uint64_t seconds) {
  const auto room = chrono::floor<chrono::seconds>(Time::max() - std::max(now, Time()));
  if (seconds >= static_cast<std::uint64_t>(room.count())) {
    return Time::max();
  }
  return now + chrono::seconds(static_cast<std::int64_t>(seconds));
}

// A run of decimal digits, at most kLongestAskedSeconds; absent for anything else.
std::optional<std::uint64_t> seconds(std::string_view text) {
  if (text.empty()) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    value = std::min(value * 10 + static_cast<std::uint64_t>(c - '0'), kLongestAskedSeconds);
  }
  return value;
}

// Text from a server made safe to keep and show: well-formed UTF-8 without control
// characters (each becomes '?'), at most `limit` bytes, cut between characters.
std::string printable(std::string_view text, std::size_t limit) {
  std::string out = repairUtf8(text);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      c = '?';
    }
  }
  if (out.size() > limit) {
    std::size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) {
      --cut;
    }
    out.resize(cut);
  }
  return out;
}

// The most of an answer kept: a server's id for a crash, or the first line of a refusal.
constexpr std::size_t kLongestKeptText = 256;

std::string firstLine(std::string_view body) {
  return printable(trimmed(body.substr(0, body.find_first_of("\r\n"))), kLongestKeptText);
}

// The latest of two moments, either of which may be absent.
std::optional<Time> latest(std::optional<Time> a, std::optional<Time> b) {
  if (a && b) {
    return std::max(*a, *b);
  }
  return a ? a : b;
}

// Until when the rate limits in `header` hold back a crash report: a limit on errors, on
// the default category, or on every category.
std::optional<Time> limitedUntil(const std::optional<std::string>& header, Time now) {
  if (!header) {
    return std::nullopt;
  }
  std::optional<Time> until;
  for (const auto& [category, time] : rateLimits(*header, now)) {
    if (category.empty() || category == "error" || category == "default") {
      until = latest(until, time);
    }
  }
  return until;
}

std::string countsKey(std::string_view destination, std::string_view signature) {
  std::string key(destination);
  key += '\0';
  key += signature;
  return key;
}

bool readCount(simdjson::dom::element value, std::int64_t& day, unsigned& sentToday,
               std::uint64_t& leftOut) {
  simdjson::dom::object members;
  if (value.get_object().get(members) != simdjson::SUCCESS) {
    return false;
  }
  for (const simdjson::dom::key_value_pair member : members) {
    if (member.key == "day") {
      std::string_view text;
      if (member.value.get_string().get(text) != simdjson::SUCCESS) {
        return false;
      }
      const std::optional<std::int64_t> named = detail::dayNamed(text);
      if (!named) {
        return false;
      }
      day = *named;
    } else if (member.key == "sentToday") {
      std::uint64_t wide = 0;
      if (member.value.get_uint64().get(wide) != simdjson::SUCCESS ||
          wide > std::numeric_limits<unsigned>::max()) {
        return false;
      }
      sentToday = static_cast<unsigned>(wide);
    } else if (member.key == "leftOut") {
      if (member.value.get_uint64().get(leftOut) != simdjson::SUCCESS) {
        return false;
      }
    }
  }
  return true;
}

constexpr std::string_view kCountsFile = ".submission-counts";

}  // namespace

Time nextTryAfter(const RetryPolicy& policy, unsigned attempts, Time now, std::mt19937_64& random) {
  const std::int64_t longest = std::max<std::int64_t>(policy.longest.count(), 0);
  std::int64_t delay = std::clamp<std::int64_t>(policy.first.count(), 0, longest);
  // Doubled once per failed try after the first, and no more once it reaches the cap, so
  // that neither a large count of tries nor a large cap overflows.
  for (unsigned doubling = 1; doubling < attempts && delay > 0 && delay < longest; ++doubling) {
    delay = delay > longest / 2 ? longest : delay * 2;
  }
  // In milliseconds, so that even a wait of a second or two is spread; as late as the clock
  // goes at most.
  const auto room = chrono::floor<chrono::milliseconds>(Time::max() - std::max(now, Time()));
  constexpr std::int64_t kLongestInMilliseconds = std::numeric_limits<std::int64_t>::max() / 1000;
  const std::int64_t wait = std::min<std::int64_t>(
      delay > kLongestInMilliseconds ? std::numeric_limits<std::int64_t>::max() : delay * 1000,
      room.count());
  // Anywhere between half the wait and all of it, so that senders that failed together do
  // not all come back together.
  std::uniform_int_distribution<std::int64_t> jitter(wait - wait / 2, wait);
  return now + chrono::duration_cast<Time::duration>(chrono::milliseconds(jitter(random)));
}

std::optional<Time> retryAfter(std::string_view header, Time now) {
  const std::string_view text = trimmed(header);
  if (const std::optional<std::uint64_t> delta = seconds(text)) {
    return later(now, *delta);
  }
  // An HTTP date is IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
  static constexpr std::array<std::string_view, 7> kDays{"Mon", "Tue", "Wed", "Thu",
                                                         "Fri", "Sat", "Sun"};
  static constexpr std::array<std::string_view, 12> kMonths{
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (text.size() != 29 || text.substr(3, 2) != ", " || text[7] != ' ' || text[11] != ' ' ||
      text[16] != ' ' || text.substr(25) != " GMT" ||
      std::find(kDays.begin(), kDays.end(), text.substr(0, 3)) == kDays.end()) {
    return std::nullopt;
  }
  const auto month = std::find(kMonths.begin(), kMonths.end(), text.substr(8, 3));
  if (month == kMonths.end()) {
    return std::nullopt;
  }
  // The same moment in RFC 3339's form, which checks every digit and range.
  const int number = static_cast<int>(month - kMonths.begin()) + 1;
  std::string rfc3339(text.substr(12, 4));
  rfc3339 += '-';
  rfc3339 += static_cast<char>('0' + number / 10);
  rfc3339 += static_cast<char>('0' + number % 10);
  rfc3339 += '-';
  rfc3339 += text.substr(5, 2);
  rfc3339 += 'T';
  rfc3339 += text.substr(17, 8);
  rfc3339 += 'Z';
  return detail::timeNamed(rfc3339);
}

std::map<std::string, Time> rateLimits(std::string_view header, Time now) {
  std::map<std::string, Time> limits;
  std::size_t start = 0;
  while (start <= header.size()) {
    const std::size_t comma = std::min(header.find(',', start), header.size());
    const std::string_view group = trimmed(header.substr(start, comma - start));
    start = comma + 1;
    // SECONDS:CATEGORIES:SCOPE[:REASON...]; the scope and what follows do not change what
    // is held back here.
    const std::size_t colon = group.find(':');
    if (colon == std::string_view::npos) {
      continue;
    }
    const std::optional<std::uint64_t> wait = seconds(trimmed(group.substr(0, colon)));
    if (!wait) {
      continue;
    }
    const Time until = later(now, *wait);
    std::string_view categories = group.substr(colon + 1);
    categories = categories.substr(0, categories.find(':'));
    std::vector<std::string> named;
    std::size_t at = 0;
    while (at <= categories.size()) {
      const std::size_t semicolon = std::min(categories.find(';', at), categories.size());
      const std::string_view category = trimmed(categories.substr(at, semicolon - at));
      at = semicolon + 1;
      if (!category.empty()) {
        std::string lower(category);
        std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) {
          return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        });
        named.push_back(std::move(lower));
      }
    }
    if (named.empty()) {
      named.emplace_back();  // no category named: all of them
    }
    for (std::string& category : named) {
      const auto [place, added] = limits.try_emplace(std::move(category), until);
      if (!added) {
        place->second = std::max(place->second, until);
      }
    }
  }
  return limits;
}

Judgement judge(const Answer& answer, Time now) {
  Judgement judgement;
  if (!answer.status) {
    judgement.verdict = Verdict::retry;
    judgement.text = answer.error.empty() ? "no answer" : printable(answer.error, kLongestKeptText);
    return judgement;
  }
  const long status = *answer.status;
  // A rate limit may come with any answer, and holds back what comes next either way.
  judgement.notBefore = limitedUntil(answer.rateLimits, now);
  if (status >= 200 && status <= 299) {
    judgement.verdict = Verdict::sent;
    judgement.text = printable(trimmed(answer.body), kLongestKeptText);
    return judgement;
  }
  judgement.text = "HTTP " + std::to_string(status);
  if (const std::string line = firstLine(answer.body); !line.empty()) {
    judgement.text += ": " + line;
  }
  if (status == 408 || status == 429 || (status >= 500 && status <= 599)) {
    judgement.verdict = Verdict::retry;
    if (answer.retryAfter) {
      judgement.notBefore = latest(judgement.notBefore, retryAfter(*answer.retryAfter, now));
    }
    return judgement;
  }
  judgement.verdict = Verdict::final;
  return judgement;
}

std::optional<StoreLock> StoreLock::tryAcquire(const std::filesystem::path& store) {
  // The store is walked as the report store walks it, and the lock file is opened without
  // following a link, so that no one else's file is created or locked in its place.
  auto folder = files::Folder::open(store);
  if (!folder) {
    return std::nullopt;
  }
  // The kernel lets the lock go when the last descriptor of it closes.
  auto locked = folder.value().lockFile(".submit.lock", false);
  if (!locked) {
    return std::nullopt;
  }
  return StoreLock(locked.value());
}

StoreLock::StoreLock(StoreLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

StoreLock::~StoreLock() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

SignatureCounts SignatureCounts::read(const std::filesystem::path& store) {
  SignatureCounts counts;
  std::string why;
  const detail::FileText file = detail::readStateFile(store / kCountsFile, why);
  if (!file.text) {
    return counts;
  }
  // {"destinations": {KEY: {SIGNATURE: {"day": "2026-12-16", "leftOut": 0,
  // "sentToday": 3}}}}; a file of another form counts as none.
  simdjson::dom::parser parser;
  simdjson::dom::element document;
  simdjson::dom::object top;
  if (parser.parse(*file.text).get(document) != simdjson::SUCCESS ||
      document.get_object().get(top) != simdjson::SUCCESS) {
    return counts;
  }
  simdjson::dom::element destinations;
  if (top.at_key("destinations").get(destinations) != simdjson::SUCCESS) {
    return counts;
  }
  simdjson::dom::object byDestination;
  if (destinations.get_object().get(byDestination) != simdjson::SUCCESS) {
    return counts;
  }
  for (const simdjson::dom::key_value_pair destination : byDestination) {
    simdjson::dom::object bySignature;
    if (destination.value.get_object().get(bySignature) != simdjson::SUCCESS) {
      return SignatureCounts();
    }
    for (const simdjson::dom::key_value_pair signature : bySignature) {
      Count count;
      if (!readCount(signature.value, count.day, count.sentToday, count.leftOut)) {
        return SignatureCounts();
      }
      counts.counts_[countsKey(destination.key, signature.key)] = count;
    }
  }
  return counts;
}

bool SignatureCounts::write(const std::filesystem::path& store, std::string& why) const {
  // A count of an earlier day with nothing left out says no more than no count at all
  // once a later day has begun: such counts are not kept, so the file holds about one
  // day's signatures.
  std::int64_t lastDay = std::numeric_limits<std::int64_t>::min();
  for (const auto& [key, count] : counts_) {
    lastDay = std::max(lastDay, count.day);
  }
  detail::JsonText json;
  json.open();
  json.key("destinations");
  json.open();
  std::string_view openDestination;
  bool anyOpen = false;
  for (const auto& [key, count] : counts_) {
    if (count.day < lastDay && count.leftOut == 0) {
      continue;
    }
    const std::size_t split = key.find('\0');
    const std::string_view destination = std::string_view(key).substr(0, split);
    const std::string_view signature = std::string_view(key).substr(split + 1);
    if (!anyOpen || destination != openDestination) {
      if (anyOpen) {
        json.close();
      }
      json.key(destination);
      json.open();
      openDestination = destination;
      anyOpen = true;
    }
    json.key(signature);
    json.open();
    json.key("day");
    json.string(detail::dayText(count.day));
    json.key("leftOut");
    json.integer(count.leftOut);
    json.key("sentToday");
    json.integer(std::uint64_t{count.sentToday});
    json.close();
  }
  if (anyOpen) {
    json.close();
  }
  json.close();
  json.close();
  return detail::writeStateFile(store / kCountsFile, json.text(), why);
}

bool SignatureCounts::allows(std::string_view destination, std::string_view signature, Time now,
                             unsigned perDay) const {
  if (perDay == 0) {
    return false;
  }
  const auto found = counts_.find(countsKey(destination, signature));
  if (found == counts_.end() || found->second.day != detail::dayOf(now)) {
    return true;
  }
  return found->second.sentToday < perDay;
}

void SignatureCounts::sent(std::string_view destination, std::string_view signature, Time now) {
  Count& count = counts_[countsKey(destination, signature)];
  const std::int64_t today = detail::dayOf(now);
  if (count.day != today) {
    count.day = today;
    count.sentToday = 0;
  }
  if (count.sentToday < std::numeric_limits<unsigned>::max()) {
    ++count.sentToday;
  }
  count.leftOut = 0;
}

void SignatureCounts::leftOut(std::string_view destination, std::string_view signature) {
  Count& count = counts_[countsKey(destination, signature)];
  if (count.leftOut < std::numeric_limits<std::uint64_t>::max()) {
    ++count.leftOut;
  }
}

std::uint64_t SignatureCounts::leftOutCount(std::string_view destination,
                                            std::string_view signature) const {
  const auto found = counts_.find(countsKey(destination, signature));
  return found == counts_.end() ? 0 : found->second.leftOut;
}

}  // namespace talvenor::submission
