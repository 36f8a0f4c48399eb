#include "talvenor/latenames/debuginfod_lookup.h"

#include <elfutils/debuginfod.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

#include "talvenor/foundation/file_operations.h"
#include "talvenor/foundation/folder.h"

namespace talvenor::latenames {
namespace {

using Clock = std::chrono::steady_clock;

// The build id as the client and the failures file take it (lower-case hex), or absent
// when it is not hex of a length a build id has: GNU build ids are 8 (xxhash) to 20 (sha1)
// bytes, and explicit ones rarely longer; the client refuses more than 256 digits.
std::optional<std::string> normalBuildID(std::string_view buildID) {
  if (buildID.size() < 8 || buildID.size() > 128 || buildID.size() % 2 != 0) {
    return std::nullopt;
  }
  std::string lower;
  lower.reserve(buildID.size());
  for (const char c : buildID) {
    if (c >= '0' && c <= '9') {
      lower += c;
    } else if (c >= 'a' && c <= 'f') {
      lower += c;
    } else if (c >= 'A' && c <= 'F') {
      lower += static_cast<char>(c - 'A' + 'a');
    } else {
      return std::nullopt;
    }
  }
  return lower;
}

std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// $XDG_CACHE_HOME/talvenor/debuginfod-failures, else ~/.cache/talvenor/debuginfod-failures;
// empty when neither names an absolute folder (failures are then remembered by this object
// only).
std::filesystem::path defaultFailuresFile() {
  std::filesystem::path cache;
  if (const char* xdg = ::getenv("XDG_CACHE_HOME"); xdg != nullptr && xdg[0] == '/') {
    cache = xdg;
  } else if (const char* home = ::getenv("HOME"); home != nullptr && home[0] == '/') {
    cache = std::filesystem::path(home) / ".cache";
  } else {
    return {};
  }
  return cache / "talvenor" / "debuginfod-failures";
}

// The client's cache folder, as it chooses it: DEBUGINFOD_CACHE_PATH, else
// $XDG_CACHE_HOME/debuginfod_client, else ~/.cache/debuginfod_client. It makes only the last
// folder itself: one whose parents are missing (a fresh home without ~/.cache) fails every
// look-up, so they are made first, for the user alone.
void makeCacheParents() {
  std::filesystem::path cache;
  if (const char* named = ::getenv("DEBUGINFOD_CACHE_PATH"); named != nullptr && named[0] == '/') {
    cache = named;
  } else if (const char* xdg = ::getenv("XDG_CACHE_HOME"); xdg != nullptr && xdg[0] == '/') {
    cache = std::filesystem::path(xdg) / "debuginfod_client";
  } else if (const char* home = ::getenv("HOME"); home != nullptr && home[0] == '/') {
    cache = std::filesystem::path(home) / ".cache" / "debuginfod_client";
  } else {
    return;
  }
  std::filesystem::path made;
  for (const std::filesystem::path& part : cache.parent_path()) {
    made /= part;
    ::mkdir(made.c_str(), 0700);  // an existing folder keeps its mode
  }
}

using Failures = std::map<std::string, std::int64_t>;

// The failures file's lines "BUILDID UNIXTIME"; lines that are not are skipped.
Failures parseFailures(std::string_view text) {
  Failures failures;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos) {
      continue;
    }
    const std::optional<std::string> buildID = normalBuildID(line.substr(0, space));
    const std::string_view number = line.substr(space + 1);
    std::int64_t time = 0;
    const auto [at, error] = std::from_chars(number.data(), number.data() + number.size(), time);
    if (!buildID || error != std::errc() || at != number.data() + number.size()) {
      continue;
    }
    std::int64_t& kept = failures[*buildID];
    kept = std::max(kept, time);
  }
  return failures;
}

// The environment variable `name` set to `value` for the object's lifetime, and as it was
// afterwards.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::string& value) : name_(name) {
    if (const char* previous = ::getenv(name)) {
      previous_ = previous;
    }
    ::setenv(name, value.c_str(), 1);
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;
  ~ScopedVariable() {
    if (previous_) {
      ::setenv(name_, previous_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> previous_;
};

// Stops a transfer once the look-up's end (the user data) has passed. The client calls it
// at least once a second while it waits, whatever the server does.
int stopPastEnd(debuginfod_client* client, long, long) {
  const auto* end = static_cast<const Clock::time_point*>(debuginfod_get_user_data(client));
  return Clock::now() >= *end ? 1 : 0;
}

// Only one look-up sets the client's environment at a time.
std::mutex environmentLock;

// The largest failures file read: far more than failuresKept lines of the longest build id.
constexpr std::size_t kFailuresFileLimit = 4 << 20;

}  // namespace

struct DebuginfodLookup::State {
  DebuginfodSettings settings;
  // The servers as DEBUGINFOD_URLS lists them, separated by spaces.
  std::string urls;
  debuginfod_client* client = nullptr;
  Clock::duration spent{};
  // When the look-up under way has to end; the progress callback's user data.
  Clock::time_point end;
  bool outOfTime = false;
  bool failuresRead = false;
  Failures failures;

  bool failedRecently(const std::string& buildID) {
    if (!failuresRead) {
      failuresRead = true;
      if (!settings.failures.empty()) {
        if (auto text = files::readFile(settings.failures, kFailuresFileLimit)) {
          failures = parseFailures(text.value());
        }
      }
    }
    const auto found = failures.find(buildID);
    const std::int64_t now = unixNow();
    // A time ahead of the clock (a clock set back, or a file from elsewhere) counts as now.
    return found != failures.end() &&
           now - std::min(found->second, now) < settings.rememberFailures.count();
  }

  // Remembers the failure here and in the file, merged with what other processes wrote to
  // it since it was read: the entries still within the window, newest first, up to the
  // limit, written whole beside it and renamed over it. A file that cannot be written costs
  // only a look-up asked again by a later process.
  void rememberFailure(const std::string& buildID) {
    const std::int64_t now = unixNow();
    failures[buildID] = now;
    if (settings.failures.empty()) {
      return;
    }
    Failures merged = failures;
    if (auto text = files::readFile(settings.failures, kFailuresFileLimit)) {
      for (const auto& [id, time] : parseFailures(text.value())) {
        std::int64_t& kept = merged[id];
        kept = std::max(kept, time);
      }
    }
    std::vector<std::pair<std::int64_t, std::string>> newestFirst;
    for (const auto& [id, time] : merged) {
      if (now - std::min(time, now) < settings.rememberFailures.count()) {
        newestFirst.emplace_back(time, id);
      }
    }
    std::sort(newestFirst.begin(), newestFirst.end(), std::greater<>());
    newestFirst.resize(std::min(newestFirst.size(), settings.failuresKept));
    std::string text;
    for (const auto& [time, id] : newestFirst) {
      text += id + ' ' + std::to_string(time) + '\n';
    }
    auto folder = files::Folder::open(settings.failures.parent_path(), {.create = true});
    if (folder) {
      folder.value().writeAtomically(settings.failures.filename().native(), text);
    }
  }
};

DebuginfodLookup::DebuginfodLookup(DebuginfodSettings settings) : state_(new State) {
  state_->settings = std::move(settings);
  if (state_->settings.failures.empty()) {
    state_->settings.failures = defaultFailuresFile();
  }
  for (const std::string& url : state_->settings.urls) {
    // The variable separates servers by spaces: a URL holding one, or nothing printable, is
    // no server.
    const bool usable = !url.empty() && std::all_of(url.begin(), url.end(), [](char c) {
      return static_cast<unsigned char>(c) > ' ' && c != 0x7f;
    });
    if (usable) {
      state_->urls += (state_->urls.empty() ? "" : " ") + url;
    }
  }
}

DebuginfodLookup::~DebuginfodLookup() {
  if (state_->client != nullptr) {
    debuginfod_end(state_->client);
  }
  delete state_;
}

bool DebuginfodLookup::outOfTime() const {
  return state_->outOfTime;
}

std::optional<std::filesystem::path> DebuginfodLookup::debugFile(std::string_view buildID) {
  State& state = *state_;
  const std::optional<std::string> id = normalBuildID(buildID);
  if (!id || state.urls.empty() || state.outOfTime || state.failedRecently(*id)) {
    return std::nullopt;
  }
  if (state.client == nullptr) {
    makeCacheParents();
    state.client = debuginfod_begin();
    if (state.client == nullptr) {
      return std::nullopt;
    }
    // Our callback replaces the one DEBUGINFOD_PROGRESS would print with on standard error;
    // the client's messages go there only when DEBUGINFOD_VERBOSE asks for them.
    debuginfod_set_progressfn(state.client, stopPastEnd);
    debuginfod_set_user_data(state.client, &state.end);
  }

  const Clock::time_point start = Clock::now();
  state.end = start + (state.settings.deadline - state.spent);
  int result = 0;
  char* path = nullptr;
  {
    // This client has no call that sets its servers: it reads DEBUGINFOD_URLS at every
    // look-up. The variable is therefore set to ours for the look-up's length and put back
    // after, so that what the user's environment lists does not replace the settings'.
    std::lock_guard<std::mutex> hold(environmentLock);
    ScopedVariable urls(DEBUGINFOD_URLS_ENV_VAR, state.urls);
    result = debuginfod_find_debuginfo(
        state.client, reinterpret_cast<const unsigned char*>(id->c_str()), 0, &path);
  }
  state.spent += Clock::now() - start;
  if (state.spent >= state.settings.deadline) {
    state.outOfTime = true;
  }

  std::optional<std::filesystem::path> found;
  if (result >= 0) {
    ::close(result);
    if (path != nullptr) {
      found = std::filesystem::path(path);
    }
  }
  ::free(path);
  if (!found) {
    // Not found, refused, timed out, cut short by the deadline: all of them are asked again
    // only once the window has passed.
    state.rememberFailure(*id);
  }
  return found;
}

}  // namespace talvenor::latenames
