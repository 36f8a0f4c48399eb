#pragma once

// Debug files by build id from debuginfod servers, through elfutils' client (its cache,
// DEBUGINFOD_CACHE_PATH, shared with gdb's and eu-stack's), within a total deadline for all
// the look-ups of one report, and never asking again soon for a build id that failed: the
// client caches only "not found", so failures (refused, timed out, a server error) are
// remembered here, in a file of our own.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvenor::latenames {

struct DebuginfodSettings {
  // The servers, in order (DEBUGINFOD_URLS's, else the settings'); none: no look-up.
  std::vector<std::string> urls;
  // All the look-ups of one DebuginfodLookup together end by then: the time they have taken
  // is summed, so what is done between them (reading local debug files) does not count.
  std::chrono::milliseconds deadline{8'000};
  // A failed build id is not asked for again for this long.
  std::chrono::seconds rememberFailures{6 * 3600};
  // The file failures are remembered in (one line per build id and time); empty: the
  // user's cache folder's talvenor/debuginfod-failures ($XDG_CACHE_HOME, else ~/.cache).
  std::filesystem::path failures;
  // At most this many failures are kept in it; the oldest go first.
  std::size_t failuresKept = 2'000;
};

class DebuginfodLookup {
 public:
  explicit DebuginfodLookup(DebuginfodSettings settings);
  ~DebuginfodLookup();
  DebuginfodLookup(const DebuginfodLookup&) = delete;
  DebuginfodLookup& operator=(const DebuginfodLookup&) = delete;

  // The debug file of the image with this build id (hex, 8 to 128 digits), in the client's
  // cache; absent when no server has it, the deadline has passed, it failed recently, or
  // the build id is not one. Not for several threads at once, on one object or several:
  // the client takes its servers from the process's environment, which this sets.
  std::optional<std::filesystem::path> debugFile(std::string_view buildID);

  // Whether the deadline has passed (every later look-up is refused at once).
  bool outOfTime() const;

 private:
  struct State;
  State* state_;
};

}  // namespace talvenor::latenames
