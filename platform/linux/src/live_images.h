#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "elf_build_id.h"
#include "proc_files.h"
#include "read_memory.h"
#include "talvenor/crashreport/crashed_process.h"
#include "talvenor/foundation/regular_file.h"

namespace talvenor::live {

// What tells an open file from another: the file at a path is still the one checked
// before while these are unchanged.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modifiedNanoseconds = 0;

  static std::optional<FileIdentity> of(const files::RegularFile& file);
  bool operator==(const FileIdentity&) const = default;
};

// Why the file at a mapped image's path is not read for the image: neither its names nor
// its call-frame information come from it.
struct UnusedFile {
  enum class Reason {
    deleted,        // the mapped file is no longer at its path
    unreadable,     // nothing at the path, or no regular file, or it cannot be read
    malformed,      // the file's headers do not hold together
    otherBuild,     // the file's build id is not the mapped image's
    otherContents,  // the mapped image has no build id, and its first page is not the file's
  };
  Reason reason = Reason::unreadable;
  // The particulars: the build ids, or what does not hold together.
  std::string detail;
};

// One file a crashed process has mapped, as its loader mapped it: from its mapping of the
// file's start to the end of its last segment. A view of the file that the process mapped
// elsewhere (a symbolizer reading its sections) is left out.
struct LiveImage {
  // What a report lists: the path, the range, the build id of the image as mapped (whole,
  // and its first 16 bytes as the UUID), read from the process's memory, and why the file
  // is not used, when it is not.
  BinaryImageInfo info;
  // Where the file is read on this machine: the path, unless another file was named for it.
  std::string filePath;
  // True when the first mapping holds an ELF header: the mapping is an image, whose code
  // frames may lie in. Other mappings (data files, devices) are listed but never read.
  bool isElf = false;
  // The file at the path, when it was checked to be the mapped image: only then may the
  // symbolizer and the unwinder read it (and they check that it is still that file).
  std::optional<FileIdentity> file;
  // The file's link address (its lowest PT_LOAD p_vaddr, page-aligned), when it is used.
  std::uint64_t linkAddress = 0;
  // Why the file is not used, for an ELF image whose file is not.
  std::optional<UnusedFile> unusedFile;
};

// The process's mapped images, in ascending address order, and where the kernel's
// virtual shared object lies. Each ELF image's file is checked against the mapped image:
// its build id against the mapped one (or, when the image has none, its first page
// against the mapped first page), and its headers against its size. Reads the mapped
// headers and notes, and a few pages of each file.
struct ProcessImages {
  std::vector<LiveImage> images;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> vdso;  // [start, end)
};

// Files read in place of the ones a process mapped: its path, and the path on this machine.
using LocalFiles = std::map<std::string, std::string>;

// Where the kernel still reaches a mapped file that is gone from its path, given its lowest
// mapping; empty for nowhere.
using KernelPath = std::function<std::string(const proc::Mapping& lowest)>;

// The images of the mappings (in the form /proc/PID/maps gives them; "[vdso]" names the
// virtual shared object), whose mapped headers `memory` reads. A mapped file gone from its
// path is read through `kernelPath` where that opens, and marked so.
ProcessImages imagesOf(const std::vector<proc::Mapping>& mappings, const ReadMemory& memory,
                       const LocalFiles& localFiles = {}, const KernelPath& kernelPath = {});
// Those of a live process, from /proc/PID/maps and its memory.
ProcessImages liveImagesOf(pid_t pid);

// The line `talvenor run` writes on its standard error for an image whose file is not
// used ("talvenor: PATH ...; its frames have no names"), control characters in the path
// shown rather than obeyed (terminalText); empty for an image whose file is used or that is no ELF
// image.
std::string noticeOf(const LiveImage& image);

}  // namespace talvenor::live
