#include "debug_files.h"

#include <algorithm>
#include <system_error>
#include <utility>

namespace talvenor::latenames {
namespace {

namespace fs = std::filesystem;

// Smaller files hold no ELF header.
constexpr std::uintmax_t kSmallestElfFile = 64;

// DIR/.build-id/ab/cdef....debug, as debug packages lay them out.
fs::path buildIDPath(const fs::path& root, const std::string& buildID, const char* extension) {
  return root / ".build-id" / buildID.substr(0, 2) / (buildID.substr(2) + extension);
}

// Whether `path`, with every link resolved, lies inside `folder` (itself resolved).
bool staysInside(const fs::path& path, const fs::path& folder) {
  std::error_code error;
  const fs::path resolved = fs::canonical(path, error);
  if (error) {
    return false;
  }
  const auto [end, ignored] =
      std::mismatch(folder.begin(), folder.end(), resolved.begin(), resolved.end());
  return end == folder.end();
}

}  // namespace

std::optional<DebugFile> fileWithBuildID(const fs::path& path, const std::string& buildID) {
  const auto file = files::RegularFile::open(path);
  if (!file) {
    return std::nullopt;
  }
  auto identity = readElfIdentity(*file);
  if (!identity || identity->buildID != buildID) {
    return std::nullopt;
  }
  return DebugFile{path, std::move(*identity)};
}

DebugFileFinder::DebugFileFinder(DebugFileSources sources)
    : sources_(std::move(sources)), indexes_(sources_.debugFolders.size()) {}

const std::map<std::string, DebugFile>& DebugFileFinder::indexOf(std::size_t folder) {
  auto& index = indexes_[folder];
  if (index) {
    return *index;
  }
  index.emplace();
  std::vector<fs::path> candidates;
  std::error_code error;
  fs::recursive_directory_iterator it(sources_.debugFolders[folder],
                                      fs::directory_options::skip_permission_denied, error);
  std::size_t entries = 0;
  for (const fs::recursive_directory_iterator end; !error && it != end; it.increment(error)) {
    if (++entries > kMaxScanEntries) {
      break;
    }
    // Symbolic links are never followed: a folder of them is the .build-id tree, looked up
    // by name, and one that leads out of the folder leads to files nobody named.
    const fs::file_status status = it->symlink_status(error);
    if (error) {
      error.clear();
      continue;
    }
    if (fs::is_directory(status)) {
      if (it.depth() + 1 >= kMaxScanDepth) {
        it.disable_recursion_pending();
      }
      continue;
    }
    if (!fs::is_regular_file(status)) {
      continue;
    }
    const std::uintmax_t size = it->file_size(error);
    if (!error && size >= kSmallestElfFile) {
      candidates.push_back(it->path());
    }
    error.clear();
  }
  std::sort(candidates.begin(), candidates.end());
  std::size_t read = 0;
  for (const fs::path& path : candidates) {
    const auto file = files::RegularFile::open(path);
    if (!file || !startsWithElfMagic(*file)) {
      continue;
    }
    if (++read > kMaxScanElfFiles) {
      break;
    }
    auto identity = readElfIdentity(*file);
    if (!identity) {
      continue;
    }
    const auto found = index->find(identity->buildID);
    if (found == index->end() || (identity->hasDebugInfo && !found->second.identity.hasDebugInfo)) {
      const std::string buildID = identity->buildID;
      index->insert_or_assign(buildID, DebugFile{path, std::move(*identity)});
    }
  }
  return *index;
}

std::optional<DebugFile> DebugFileFinder::find(const TalvenorReport::Image& image) {
  if (!image.buildID || !TalvenorReport::Image::isBuildIDText(*image.buildID) ||
      image.buildID->size() < 3) {
    return std::nullopt;
  }
  const std::string& buildID = *image.buildID;
  std::optional<DebugFile> fallback;
  // True when `candidate` is the answer; keeps the first without debug information.
  const auto take = [&fallback](std::optional<DebugFile>& candidate) {
    if (!candidate) {
      return false;
    }
    if (candidate->identity.hasDebugInfo) {
      return true;
    }
    if (!fallback) {
      fallback = std::move(candidate);
    }
    candidate.reset();
    return false;
  };
  // The system's debug files are the system's: their links may lead anywhere in it.
  if (!sources_.debugRoot.empty()) {
    auto found = fileWithBuildID(buildIDPath(sources_.debugRoot, buildID, ".debug"), buildID);
    if (take(found)) {
      return found;
    }
  }
  for (std::size_t folder = 0; folder < sources_.debugFolders.size(); ++folder) {
    std::error_code error;
    const fs::path root = fs::canonical(sources_.debugFolders[folder], error);
    if (error) {
      continue;
    }
    for (const char* extension : {".debug", ""}) {
      const fs::path linked = buildIDPath(root, buildID, extension);
      if (!staysInside(linked, root)) {
        continue;
      }
      auto found = fileWithBuildID(linked, buildID);
      if (take(found)) {
        return found;
      }
    }
    const auto& index = indexOf(folder);
    if (const auto entry = index.find(buildID); entry != index.end()) {
      std::optional<DebugFile> found = entry->second;
      if (take(found)) {
        return found;
      }
    }
  }
  if (sources_.imageFiles && !image.path.empty()) {
    auto found = fileWithBuildID(image.path, buildID);
    if (take(found)) {
      return found;
    }
  }
  if (sources_.remote) {
    if (const auto path = sources_.remote(buildID)) {
      auto found = fileWithBuildID(*path, buildID);
      if (take(found)) {
        return found;
      }
    }
  }
  return fallback;
}

}  // namespace talvenor::latenames
