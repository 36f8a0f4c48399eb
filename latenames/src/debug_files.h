#pragma once

// Finding an image's debug file on this machine (and through DebugFileSources::remote) by
// its build id, in the order DebugFileSources gives.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "elf_identity.h"
#include "talvenor/latenames/report_names.h"
#include "talvenor/report.h"

namespace talvenor::latenames {

// Bounds on the scan of one debug folder: how deep it goes, how many entries it looks at,
// and how many ELF files it reads the headers of. A folder past them is indexed as far as
// they go.
inline constexpr int kMaxScanDepth = 16;
inline constexpr std::size_t kMaxScanEntries = 200'000;
inline constexpr std::size_t kMaxScanElfFiles = 20'000;

struct DebugFile {
  std::filesystem::path path;
  ElfIdentity identity;
};

class DebugFileFinder {
 public:
  explicit DebugFileFinder(DebugFileSources sources);

  // The file to name the image's frames from: the first file of the sources that carries
  // the image's build id and debug information; else the first that carries the build id
  // (its symbol table, and the debug link the symbolizer follows). Absent for an image
  // without a build id, or when no source has a file with it.
  std::optional<DebugFile> find(const TalvenorReport::Image& image);

 private:
  // The ELF files of a folder and below, by build id: regular files only, symbolic links
  // not followed; of two with one build id, the one with debug information, else the
  // first in path order.
  const std::map<std::string, DebugFile>& indexOf(std::size_t folder);

  DebugFileSources sources_;
  std::vector<std::optional<std::map<std::string, DebugFile>>> indexes_;
};

// The file at `path` when it is an ELF file with this build id.
std::optional<DebugFile> fileWithBuildID(const std::filesystem::path& path,
                                         const std::string& buildID);

}  // namespace talvenor::latenames
