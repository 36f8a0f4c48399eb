#pragma once

// The task and file stand-ins of the targets that read images and stacks: a task whose
// memory is the fuzzer's bytes, and an in-memory file for readers that take a path.

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "fuzz_support.h"
#include "talvenor/inspection/task_memory.h"
#include "talvenor/mach/snapshot_task.h"
#include "talvenor/mach/task_provider.h"

namespace talvenor::fuzz {

// A snapshot task behind a port of its own for the length of one input. Every port taken
// is given back, so nothing piles up in the process-wide port table from input to input.
struct FuzzTask {
  std::shared_ptr<mach::SnapshotTask> task = std::make_shared<mach::SnapshotTask>();
  mach::ScopedTaskPort port{task};

  TaskMemory memory() const { return TaskMemory(port.port()); }
};

// One anonymous in-memory file, made once per process and rewritten for each input, for
// readers that open a path: no file is left behind, whatever way the process ends.
class MemoryFile {
 public:
  MemoryFile() : descriptor_(memfd_create("talvenor-fuzz", MFD_CLOEXEC)) {
    require(descriptor_ >= 0, "memfd_create failed");
  }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;
  ~MemoryFile() { close(descriptor_); }

  // Makes the file hold exactly these bytes.
  void assign(std::span<const std::byte> bytes) {
    require(ftruncate(descriptor_, 0) == 0, "ftruncate failed");
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t written =
          pwrite(descriptor_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
      require(written > 0, "pwrite failed");
      done += static_cast<std::size_t>(written);
    }
  }

  // A path that opens this file.
  std::filesystem::path path() const { return "/proc/self/fd/" + std::to_string(descriptor_); }

 private:
  int descriptor_;
};

}  // namespace talvenor::fuzz
