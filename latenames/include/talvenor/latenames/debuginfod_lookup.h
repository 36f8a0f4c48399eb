#pragma once

// Debug files by build id from debuginfod servers, through elfutils' client (its cache,
// DEBUGINFOD_CACHE_PATH, shared with gdb's and eu-stack's), within a total deadline for all
// the look-ups of one report, and never asking again soon for a build id that failed: the
// client caches only "not found", so failures (refused, timed out, a server error) are
// remembered here, in a file of our own.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvenor::latenames {

struct DebuginfodSettings {
  // The servers, in order (DEBUGINFOD_URLS's, else the settings'); none: no look-up.
  std::vector<std::string> urls;
  // All the look-ups of one DebuginfodLookup together end by then.
  std::chrono::milliseconds deadline{8'000};
  // A failed build id is not asked for again for this long.
  std::chrono::seconds rememberFailures{6 * 3600};
  // The file failures are remembered in (one line per build id and time); empty: the
  // user's cache folder's talvenor/debuginfod-failures.
  std::filesystem::path failures;
};

class DebuginfodLookup {
 public:
  explicit DebuginfodLookup(DebuginfodSettings settings);
  ~DebuginfodLookup();
  DebuginfodLookup(const DebuginfodLookup&) = delete;
  DebuginfodLookup& operator=(const DebuginfodLookup&) = delete;

  // The debug file of the image with this build id (lower-case hex), in the client's cache;
  // absent when no server has it, the deadline has passed, or it failed recently.
  std::optional<std::filesystem::path> debugFile(std::string_view buildID);

  // Whether the deadline has passed (every later look-up is refused at once).
  bool outOfTime() const;

 private:
  struct State;
  State* state_;
};

}  // namespace talvenor::latenames
