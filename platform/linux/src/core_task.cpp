/*
 * Rebuilds a crashed process's address space from its core and from files that were mapped into
 * it. The constructor turns segments into pieces, each tying an address range to an offset in the
 * core, and notes the ranges the core never held. addFile fills those ranges from a mapped file,
 * and read walks the pieces to answer a request. Both writers end in sortPieces, because read's
 * binary search needs the pieces sorted and disjoint.
 */
#include "core_task.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "talvenor/foundation/span_source.h"

namespace talvenor::live::core {
namespace {

// Owns the file, which so stays open until the last shared_ptr to this object goes.
class FileBytes final : public CoreBytes {
 public:
  explicit FileBytes(files::RegularFile file) : file_(std::move(file)) {}
  std::uint64_t size() const override { return file_.size(); }
  bool read(std::uint64_t offset, std::span<std::byte> out) const override {
    return file_.read(offset, out);
  }

 private:
  files::RegularFile file_;
};

class MemoryBytes final : public CoreBytes {
 public:
  explicit MemoryBytes(std::span<const std::byte> bytes) : bytes_(bytes) {}
  std::uint64_t size() const override { return bytes_.size(); }
  bool read(std::uint64_t offset, std::span<std::byte> out) const override {
    return bytes_.read(offset, out);
  }

 private:
  files::SpanSource bytes_;
};

}  // namespace

std::shared_ptr<const CoreBytes> coreBytesOf(files::RegularFile file) {
  return std::make_shared<FileBytes>(std::move(file));
}

std::shared_ptr<const CoreBytes> coreBytesOf(std::span<const std::byte> bytes) {
  return std::make_shared<MemoryBytes>(bytes);
}

CoreMemory::CoreMemory(std::shared_ptr<const CoreBytes> core, const std::vector<Segment>& segments)
    : core_(std::move(core)) {
  const std::uint64_t coreSize = core_->size();
  for (const Segment& segment : segments) {
    // The comparison keeps the unsigned subtraction from wrapping. With a core of 0x4000 bytes, a
    // segment of 0x2000 at offset 0x3000 has 0x1000 held and 0x1000 missing.
    const std::uint64_t held = segment.fileOffset < coreSize
                                   ? std::min(segment.fileSize, coreSize - segment.fileOffset)
                                   : 0;
    missingBytes_ += segment.fileSize - held;
    if (held != 0) {
      pieces_.push_back({segment.address, segment.address + held, -1, segment.fileOffset});
    }
    // Starts at fileSize, not at held: bytes lost to a cut core stay unreadable instead of being
    // taken from a file.
    if (segment.fileSize < segment.memorySize) {
      leftOut_.push_back({segment.address + segment.fileSize, segment.end()});
    }
  }
  sortPieces();
}

void CoreMemory::sortPieces() {
  // Stable, so of two pieces with the same start the one added first wins.
  std::stable_sort(pieces_.begin(), pieces_.end(),
                   [](const Piece& a, const Piece& b) { return a.start < b.start; });
  // A piece that overlaps the one before it counts from where that one ends.
  std::vector<Piece> disjoint;
  disjoint.reserve(pieces_.size());
  for (Piece piece : pieces_) {
    if (!disjoint.empty() && piece.start < disjoint.back().end) {
      const std::uint64_t skipped = disjoint.back().end - piece.start;
      if (skipped >= piece.end - piece.start) {
        continue;
      }
      // Start and offset move together: after [0x1000, 0x3000), a piece [0x2000, 0x4000) at offset
      // 0x5000 becomes [0x3000, 0x4000) at 0x6000.
      piece.start += skipped;
      piece.offset += skipped;
    }
    disjoint.push_back(piece);
  }
  pieces_ = std::move(disjoint);
}

void CoreMemory::addFile(std::shared_ptr<const files::RegularFile> file,
                         const std::vector<proc::Mapping>& mappings) {
  // The slot the file takes if any piece uses it; an unused file is not kept.
  const auto index = static_cast<std::ptrdiff_t>(files_.size());
  const std::uint64_t fileSize = file->size();
  bool used = false;
  for (const proc::Mapping& mapping : mappings) {
    for (const Range& range : leftOut_) {
      const std::uint64_t start = std::max(mapping.start, range.start);
      std::uint64_t end = std::min(mapping.end, range.end);
      if (start >= end) {
        continue;
      }
      const std::uint64_t into = start - mapping.start;
      if (mapping.offset > std::numeric_limits<std::uint64_t>::max() - into) {
        continue;
      }
      const std::uint64_t offset = mapping.offset + into;
      if (offset >= fileSize) {
        continue;  // past the file's end: the process would have faulted there too
      }
      end = start + std::min(end - start, fileSize - offset);
      pieces_.push_back({start, end, index, offset});
      used = true;
    }
  }
  if (used) {
    files_.push_back(std::move(file));
    sortPieces();
  }
}

bool CoreMemory::readPiece(const Piece& piece, std::uint64_t address,
                           std::span<std::byte> out) const {
  const std::uint64_t offset = piece.offset + (address - piece.start);
  return piece.file < 0 ? core_->read(offset, out)
                        : files_[static_cast<std::size_t>(piece.file)]->read(offset, out);
}

bool CoreMemory::read(std::uint64_t address, std::span<std::byte> out) const {
  // Subtracting 1 lets a range end exactly at the highest address; the empty check comes first so
  // that it cannot wrap.
  if (out.empty() || address > std::numeric_limits<std::uint64_t>::max() - (out.size() - 1)) {
    return false;
  }
  // The last piece that starts at or below the address.
  auto piece = std::upper_bound(pieces_.begin(), pieces_.end(), address,
                                [](std::uint64_t at, const Piece& p) { return at < p.start; });
  if (piece == pieces_.begin()) {
    return false;
  }
  --piece;
  std::size_t done = 0;
  while (done < out.size()) {
    const std::uint64_t at = address + done;
    // On later rounds this catches a gap: the next piece must start exactly where the last one
    // ended.
    if (piece == pieces_.end() || at < piece->start || at >= piece->end) {
      return false;
    }
    const std::size_t length =
        static_cast<std::size_t>(std::min<std::uint64_t>(out.size() - done, piece->end - at));
    if (!readPiece(*piece, at, out.subspan(done, length))) {
      return false;
    }
    done += length;
    ++piece;
  }
  return true;
}

}  // namespace talvenor::live::core
