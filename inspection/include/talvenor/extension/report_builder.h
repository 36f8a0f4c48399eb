#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "talvenor/extension/frame_resolution.h"
#include "talvenor/extension/task_memory.h"
#include "talvenor/foundation/property_list.h"
#include "talvenor/report.h"

namespace talvenor {

// Assembles one report from what is known about a crashed process: a reader of its
// memory (whose task is also the one whose threads are walked), its loaded images (Mach-O
// or ELF), its named crash reason and a symbolication function. build() never fails: every missing
// input only empties or removes what depended on it.
//
// Example:
//   TalvenorReportBuilder builder(TaskMemory(corpsePort), images, reason, symbolicate);
//   builder.frameLimit = 128;
//   TalvenorReport report = builder.build();
class TalvenorReportBuilder {
 public:
  using Image = TalvenorReport::Image;
  using Symbolicate = FrameResolution::Symbolicate;
  // The information dictionary of the bundle at a directory, or absent.
  using BundleInfo =
      std::function<std::optional<InfoDictionary>(const std::filesystem::path& directory)>;
  // Where a file of the crashed process's file system lies on this machine.
  using LocalPath = std::function<std::filesystem::path(const std::filesystem::path& path)>;
  // The stack of the thread at a position of the task's thread list, unwound by better
  // means than frame records (call-frame information).
  using UnwoundStack = ThreadWalker::UnwoundStack;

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

  TalvenorReport build() const;

 private:
  TaskMemory memory_;
  std::vector<Image> images_;
  TalvenorReport::Reason reason_;
  Symbolicate symbolicate_;
};

}  // namespace talvenor
