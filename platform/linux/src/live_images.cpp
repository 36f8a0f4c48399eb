#include "live_images.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <map>
#include <tuple>

#include "elf_file_check.h"
#include "live_task.h"
#include "proc_files.h"
#include "talvenor/corpse/image_layout.h"
#include "talvenor/foundation/terminal_text.h"

namespace talvenor::live {
namespace {

constexpr std::size_t kPageSize = 0x1000;
// How much farther from an image's start a segment may lie than from its file's start:
// linkers align segments to at most a few pages of 2 MiB.
constexpr std::uint64_t kLoadSlack = 0x1000000;

// The mappings of one file: the same path, device and inode, deleted or not.
using FileKey = std::tuple<std::string, bool, std::string, std::uint64_t>;

struct MappedFile {
  std::string path;
  std::string filePath;  // where the file is read on this machine
  bool deleted = false;
  // The kernel's own link to the mapped file (/proc/PID/exe, /proc/PID/map_files/...),
  // which reaches it while it is mapped, also once it is gone from its path; empty for none.
  std::string kernelPath;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t firstOffset = 0;  // the file offset the lowest mapping starts at
  std::uint64_t firstLength = 0;  // the lowest mapping's length
  bool executable = false;        // whether a mapping of the image holds code
};

bool holdsElfHeader(const ReadMemory& memory, std::uint64_t address) {
  std::array<std::byte, 4> magic{};
  return memory(address, magic) && std::memcmp(magic.data(),
                                               "\x7F"
                                               "ELF",
                                               4) == 0;
}

// True when the file's first page (or as much of it as the file and the mapping hold) is
// the mapped first page.
bool sameFirstPage(const ReadMemory& memory, const MappedFile& mapped,
                   const files::RegularFile& file) {
  const std::size_t length = static_cast<std::size_t>(
      std::min<std::uint64_t>({kPageSize, file.size(), mapped.firstLength}));
  if (length == 0) {
    return false;
  }
  std::vector<std::byte> inMemory(length);
  std::vector<std::byte> onDisk(length);
  return memory(mapped.start, inMemory) && file.read(0, onDisk) && inMemory == onDisk;
}

UnusedFile unused(UnusedFile::Reason reason, std::string detail = {}) {
  return UnusedFile{reason, std::move(detail)};
}

// Checks the file at `mapped.filePath` against the mapped image; records the file when it
// is the mapped image, or why it is not used.
void checkFileAt(const ReadMemory& memory, const MappedFile& mapped,
                 const std::optional<BuildId>& mappedId, LiveImage& image) {
  const auto file = files::RegularFile::open(mapped.filePath);
  const auto identity = file ? FileIdentity::of(*file) : std::nullopt;
  if (mapped.deleted) {
    // The mapped file is gone from its path. What is there now is still the mapped image
    // when both carry the same build id: the same build reinstalled, or rebuilt alike.
    const auto fileId = identity && !elfFileDefect(*file) ? elfBuildId(*file) : std::nullopt;
    if (!mappedId || fileId != mappedId) {
      image.unusedFile = unused(UnusedFile::Reason::deleted);
      return;
    }
  }
  if (!identity) {
    image.unusedFile = unused(UnusedFile::Reason::unreadable);
    return;
  }
  if (auto defect = elfFileDefect(*file)) {
    image.unusedFile = unused(UnusedFile::Reason::malformed, std::move(*defect));
    return;
  }
  const auto fileId = elfBuildId(*file);
  if (mappedId || fileId) {
    if (fileId != mappedId) {
      image.unusedFile =
          unused(UnusedFile::Reason::otherBuild,
                 "build id " + (fileId ? hexOf(*fileId) : std::string("none")) + ", mapped " +
                     (mappedId ? hexOf(*mappedId) : std::string("none")));
      return;
    }
  } else if (!sameFirstPage(memory, mapped, *file)) {
    image.unusedFile = unused(UnusedFile::Reason::otherContents);
    return;
  }
  const auto layout = corpse::readImageLayout(*file);
  if (!layout) {
    image.unusedFile = unused(UnusedFile::Reason::malformed, "no loadable segments");
    return;
  }
  image.file = identity;
  image.linkAddress = layout->linkAddress;
}

// Checks the file the image was mapped from. One gone from its path is read first through
// the kernel's link to it, which is the mapped file itself where it opens (the process's exe
// link for any tracer, map_files only for an administrator).
void checkFile(const ReadMemory& memory, const MappedFile& mapped,
               const std::optional<BuildId>& mappedId, LiveImage& image) {
  if (mapped.deleted && !mapped.kernelPath.empty()) {
    MappedFile reached = mapped;
    reached.filePath = mapped.kernelPath;
    reached.deleted = false;
    checkFileAt(memory, reached, mappedId, image);
    if (image.file) {
      image.filePath = mapped.kernelPath;
      image.info.fileDeleted = true;
      return;
    }
    image.unusedFile.reset();
  }
  checkFileAt(memory, mapped, mappedId, image);
}

// Why the file is not used, as it follows the file's path or "the file".
std::string reasonText(const UnusedFile& unusedFile) {
  switch (unusedFile.reason) {
    case UnusedFile::Reason::deleted:
      return "was deleted or replaced after the program mapped it";
    case UnusedFile::Reason::unreadable:
      return "cannot be read as a regular file";
    case UnusedFile::Reason::malformed:
      return "does not hold together as an ELF file (" + unusedFile.detail + ")";
    case UnusedFile::Reason::otherBuild:
      return "on disk is not the file the program mapped (" + unusedFile.detail + ")";
    case UnusedFile::Reason::otherContents:
      return "on disk is not the file the program mapped (its first page differs)";
  }
  return "cannot be used";
}

LiveImage imageOf(const ReadMemory& memory, const MappedFile& mapped) {
  LiveImage image;
  image.info.path = mapped.path;
  image.filePath = mapped.filePath;
  image.info.baseAddress = mapped.start;
  image.info.size = mapped.end - mapped.start;
  // A loader maps an image's header first, at its lowest address, from the file's start.
  image.isElf = mapped.firstOffset == 0 && holdsElfHeader(memory, mapped.start);
  if (!image.isElf) {
    return image;
  }
  const auto mappedId = mappedElfBuildId(memory, mapped.start);
  if (mappedId) {
    image.info.buildID = *mappedId;
  }
  if (mappedId && mappedId->size() >= 16) {
    UUID uuid;
    std::copy_n(mappedId->begin(), uuid.bytes.size(), uuid.bytes.begin());
    image.info.uuid = uuid;
  }
  checkFile(memory, mapped, mappedId, image);
  // A file left unread on purpose (a core read without the files it maps) says nothing.
  if (image.unusedFile && !mapped.filePath.empty()) {
    image.info.fileNotUsed = "the file " + reasonText(*image.unusedFile);
  }
  return image;
}

}  // namespace

std::optional<FileIdentity> FileIdentity::of(const files::RegularFile& file) {
  struct stat status {};
  if (::fstat(file.descriptor(), &status) != 0) {
    return std::nullopt;
  }
  return FileIdentity{static_cast<std::uint64_t>(status.st_dev),
                      static_cast<std::uint64_t>(status.st_ino),
                      static_cast<std::uint64_t>(status.st_size),
                      std::int64_t{status.st_mtim.tv_sec} * 1000000000 + status.st_mtim.tv_nsec};
}

ProcessImages imagesOf(const std::vector<proc::Mapping>& mappings, const ReadMemory& memory,
                       const LocalFiles& localFiles, const KernelPath& kernelPath) {
  ProcessImages result;
  std::map<FileKey, MappedFile> files;
  for (const proc::Mapping& mapping : mappings) {
    if (mapping.path == "[vdso]") {
      result.vdso = std::pair(mapping.start, mapping.end);
      continue;
    }
    if (!mapping.path.starts_with('/')) {
      continue;
    }
    const FileKey key{mapping.path, mapping.deleted, mapping.device, mapping.inode};
    auto [entry, added] = files.try_emplace(key);
    MappedFile& file = entry->second;
    // A loader maps an image from the file's start, each segment about as far from the
    // image's start as from the file's. A view of the file mapped elsewhere (a symbolizer
    // reading its sections) is none of it: a later mapping from the file's start takes the
    // place of one without code, and a mapping far beyond its file offset is left out.
    const bool replaces =
        !added && (mapping.start < file.start || (mapping.offset == 0 && !file.executable));
    if (!added && !replaces && mapping.start - file.start > mapping.offset + kLoadSlack) {
      continue;
    }
    if (added || replaces) {
      file.path = mapping.path;
      const auto local = localFiles.find(mapping.path);
      file.filePath = local != localFiles.end() ? local->second : mapping.path;
      file.deleted = mapping.deleted;
      file.kernelPath = mapping.deleted && kernelPath ? kernelPath(mapping) : std::string();
      file.start = mapping.start;
      file.firstOffset = mapping.offset;
      file.firstLength = mapping.end - mapping.start;
      file.end = mapping.end;
      file.executable = false;
    }
    file.end = std::max(file.end, mapping.end);
    file.executable = file.executable || mapping.executable;
  }
  result.images.reserve(files.size());
  for (const auto& [key, mapped] : files) {
    result.images.push_back(imageOf(memory, mapped));
  }
  std::sort(result.images.begin(), result.images.end(), [](const LiveImage& a, const LiveImage& b) {
    return a.info.baseAddress < b.info.baseAddress;
  });
  return result;
}

ProcessImages liveImagesOf(pid_t pid) {
  const std::string folder = "/proc/" + std::to_string(pid);
  const std::optional<std::string> executable = proc::executablePath(pid);
  // The executable through its exe link, which any tracer may open; another mapping
  // through its map_files link (named by its range, as the kernel writes it).
  const KernelPath kernelPath = [&](const proc::Mapping& mapping) {
    if (executable && mapping.path == *executable) {
      return folder + "/exe";
    }
    char range[64];
    std::snprintf(range, sizeof range, "/map_files/%llx-%llx",
                  static_cast<unsigned long long>(mapping.start),
                  static_cast<unsigned long long>(mapping.end));
    return folder + range;
  };
  return imagesOf(
      proc::namedMappings(pid),
      [pid](std::uint64_t address, std::span<std::byte> out) {
        return readProcessMemory(pid, address, out);
      },
      {}, kernelPath);
}

std::string noticeOf(const LiveImage& image) {
  if (!image.isElf || !image.unusedFile) {
    return {};
  }
  return "talvenor: " + terminalText(image.info.path) + " " + reasonText(*image.unusedFile) +
         "; its frames have no names";
}

}  // namespace talvenor::live
