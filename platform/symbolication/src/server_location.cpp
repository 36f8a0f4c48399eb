#include "server_location.h"

#include <algorithm>
#include <system_error>

#if !defined(TALVENOR_BUILD_TREE) || !defined(TALVENOR_SYMBOLIZER_BUILT) || \
    !defined(TALVENOR_SYMBOLIZER_INSTALLED)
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
    return std::filesystem::path(TALVENOR_SYMBOLIZER_INSTALLED);
  }());
  return *chosen;
}

}  // namespace talvenor::symbolication::detail
