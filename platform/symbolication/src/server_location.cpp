#include "server_location.h"

#include <unistd.h>

#include <algorithm>
#include <optional>
#include <system_error>

#if !defined(TALVENOR_BUILD_TREE) || !defined(TALVENOR_SYMBOLIZER_BUILT) || \
    !defined(TALVENOR_SYMBOLIZER_INSTALLED) || !defined(TALVENOR_SYMBOLIZER_LIBEXEC)
#error "the build defines where the symbolizer server lies"
#endif

namespace talvenor::symbolication::detail {
namespace {

bool isWithin(const std::filesystem::path& path, const std::filesystem::path& folder) {
  const auto [inFolder, inPath] =
      std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  // A trailing separator leaves an empty last element.
  return inFolder == folder.end() || (std::next(inFolder) == folder.end() && inFolder->empty());
}

constexpr const char* kServerName = "talvenor-symbolizer";
// How far up from an installed program's folder its prefix may lie: bin/, libexec/talvenor/
// and the extension bundle's Contents/MacOS/ inside it.
constexpr int kFoldersUp = 4;

// The installed server beside an installed program: in the program's folder or one above
// it, or in the libexec folder of a prefix above it. Absent when there is none.
std::optional<std::filesystem::path> installedBeside(const std::filesystem::path& program) {
  std::filesystem::path folder = program.parent_path();
  for (int up = 0; up <= kFoldersUp && !folder.empty(); ++up) {
    for (const std::filesystem::path& candidate :
         {folder / kServerName, folder / TALVENOR_SYMBOLIZER_LIBEXEC / kServerName}) {
      if (::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    if (folder == folder.root_path()) {
      break;
    }
    folder = folder.parent_path();
  }
  return std::nullopt;
}

}  // namespace

// Never destroyed: the thread that starts servers ahead may start one while the process
// exits.
const std::filesystem::path& defaultServerExecutable() {
  static const std::filesystem::path* const chosen = new std::filesystem::path([] {
    std::error_code error;
    const std::filesystem::path running = std::filesystem::read_symlink("/proc/self/exe", error);
    const std::filesystem::path tree =
        std::filesystem::weakly_canonical(TALVENOR_BUILD_TREE, error);
    if (!running.empty() && !tree.empty() && isWithin(running, tree)) {
      return std::filesystem::path(TALVENOR_SYMBOLIZER_BUILT);
    }
    if (!running.empty()) {
      if (auto beside = installedBeside(running)) {
        return *std::move(beside);
      }
    }
    return std::filesystem::path(TALVENOR_SYMBOLIZER_INSTALLED);
  }());
  return *chosen;
}

}  // namespace talvenor::symbolication::detail
