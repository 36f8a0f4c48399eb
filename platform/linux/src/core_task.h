#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core_layout.h"
#include "live_task.h"
#include "proc_files.h"
#include "talvenor/foundation/regular_file.h"

namespace talvenor::live::core {

// The bytes of a core file, read at offsets: whole ranges or nothing.
class CoreBytes {
 public:
  virtual ~CoreBytes() = default;
  virtual std::uint64_t size() const = 0;
  virtual bool read(std::uint64_t offset, std::span<std::byte> out) const = 0;
};

// A core in a regular file (checked as files::RegularFile checks one), through a
// descriptor of its own, or bytes in memory that outlive the object.
std::shared_ptr<const CoreBytes> coreBytesOf(files::RegularFile file);
std::shared_ptr<const CoreBytes> coreBytesOf(std::span<const std::byte> bytes);

// The memory of a crashed process as its core holds it: each segment's bytes from the
// core, as far as the core goes, and for the parts the kernel left out (past a segment's
// file size), the bytes of the files added for them, at the offsets their mappings give.
// Everything else (a core cut short, memory the dump filter left out of no checked file)
// is unreadable. Segments that overlap an earlier one count from where it ends.
//
// Safe to read from several threads at once; files are added before any read.
class CoreMemory {
 public:
  CoreMemory(std::shared_ptr<const CoreBytes> core, const std::vector<Segment>& segments);

  // Fills `out` from `address` or returns false (nothing partial).
  bool read(std::uint64_t address, std::span<std::byte> out) const;

  // Lets the file serve the left-out parts its mappings cover, as far as its size goes.
  void addFile(std::shared_ptr<const files::RegularFile> file,
               const std::vector<proc::Mapping>& mappings);

  // The bytes the segments promise in the core but that lie past its end.
  std::uint64_t missingBytes() const { return missingBytes_; }

 private:
  // [start, end) of the process's memory, at `offset` in the core (file -1) or in files_[file].
  struct Piece {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::ptrdiff_t file = -1;
    std::uint64_t offset = 0;
  };
  struct Range {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
  };

  bool readPiece(const Piece& piece, std::uint64_t address, std::span<std::byte> out) const;
  void sortPieces();

  std::shared_ptr<const CoreBytes> core_;
  std::vector<std::shared_ptr<const files::RegularFile>> files_;
  std::vector<Piece> pieces_;   // by address, disjoint
  std::vector<Range> leftOut_;  // the parts of segments the kernel did not write
  std::uint64_t missingBytes_ = 0;
};

// A crashed process's task as its core saved it: the threads of its NT_PRSTATUS notes and
// its memory.
class CoreTask final : public StoppedTask {
 public:
  CoreTask(pid_t pid, std::vector<StoppedThread> threads, std::shared_ptr<const CoreMemory> memory)
      : StoppedTask(std::move(threads)), pid_(pid), memory_(std::move(memory)) {}

  pid_t processId() const override { return pid_; }
  bool readMemory(std::uint64_t address, std::span<std::byte> out) const override {
    return memory_->read(address, out);
  }

 private:
  pid_t pid_;
  std::shared_ptr<const CoreMemory> memory_;
};

}  // namespace talvenor::live::core
