#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "talvenor/crashreport/crashed_process.h"
#include "talvenor/inspection/frame_resolution.h"
#include "talvenor/inspection/task_memory.h"
#include "talvenor/foundation/property_list.h"
#include "talvenor/report.h"

namespace talvenor {

// Assembles one report from what is known about a crashed process: a reader of its
// memory (whose task is also the one whose threads are walked), its loaded images (Mach-O
// or ELF), its named crash reason and a symbolication function, and optionally better
// stacks, the machine's own registers and the process's facts. build() never fails: every
// missing input only empties or removes what depended on it.
//
// Example:
//   TalvenorReportBuilder builder(TaskMemory(corpsePort), images, reason, symbolicate);
//   builder.frameLimit = 128;
//   TalvenorReport report = builder.build();
class TalvenorReportBuilder {
 public:
  // One loaded image; the report lists it with its build id's bytes as text.
  struct Image {
    std::string path;
    std::optional<UUID> uuid;
    std::uint64_t baseAddress = 0;
    std::uint64_t size = 0;
    // The whole GNU build id; empty for none. More than 64 bytes is taken as none.
    std::vector<std::uint8_t> buildID{};
    // Why the image's file was not read for it; listed with the image as it is given.
    std::optional<std::string> fileNotUsed{};
    // The file was gone from its path, and read through the kernel's hold on it.
    bool fileDeleted = false;
  };
  using Symbolicate = FrameResolution::Symbolicate;
  // The information dictionary of the bundle at a directory, or absent.
  using BundleInfo =
      std::function<std::optional<InfoDictionary>(const std::filesystem::path& directory)>;
  // Where a file of the crashed process's file system lies on this machine.
  using LocalPath = std::function<std::filesystem::path(const std::filesystem::path& path)>;
  // The stack of the thread at a position of the task's thread list, unwound by better
  // means than frame records (call-frame information).
  using UnwoundStack = ThreadWalker::UnwoundStack;
  // The registers of the thread at a position of the task's thread list under the
  // machine's own names; empty where there are none.
  using NativeRegisters = std::function<std::map<std::string, std::uint64_t>(std::size_t thread)>;

  TalvenorReportBuilder(TaskMemory memory, std::vector<Image> images, TalvenorReport::Reason reason,
                        Symbolicate symbolicate);

  const TaskMemory& memory() const { return memory_; }
  const std::vector<Image>& images() const { return images_; }
  const TalvenorReport::Reason& reason() const { return reason_; }
  const Symbolicate& symbolicate() const { return symbolicate_; }

  // The most frames per thread and the most threads; never negative when build() runs.
  std::ptrdiff_t frameLimit = ThreadWalker::defaultFrameLimit;
  std::ptrdiff_t threadLimit = ThreadWalker::defaultThreadLimit;

  // Where the crashed application's bundle dictionaries are read from. By default the
  // bundle opened on the directory; a saved crashed process looks under its own root.
  BundleInfo bundleInfo;
  // Where an ELF image's file is read for its section table. By default the image's own
  // path; a saved crashed process keeps its files under its own root.
  LocalPath localPath;
  // When set, a thread's stack as it gives it takes the place of the frame-record walk's
  // frames, which stay for the threads it has none for. Unset by default.
  UnwoundStack unwoundStack;
  // When set, a thread's registers as it gives them take the place of the thread state's
  // ("pc", "lr", "fp", "sp", "esr"), which stay for the threads it has none for. The
  // exception state's "exception" stays beside them, and its "far" where there is a fault
  // address: the thread faulted, and the signal, where known, has an address. Unset by
  // default.
  NativeRegisters nativeRegisters;
  // The crashed process's own facts; the report has a process record exactly when these
  // are set (see ProcessRecord for how they are named and bounded).
  std::optional<ProcessFacts> processFacts;

  TalvenorReport build() const;

 private:
  TaskMemory memory_;
  std::vector<Image> images_;
  TalvenorReport::Reason reason_;
  Symbolicate symbolicate_;
};

}  // namespace talvenor
