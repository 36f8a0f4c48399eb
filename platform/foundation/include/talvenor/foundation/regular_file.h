#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

namespace talvenor::files {

// A regular file opened for reading ranges of it, closed when the object goes away.
//
// Every file a crashed process names (its executable, its libraries, their debug files)
// is outside input: it may have been replaced, be corrupt, or be a FIFO, a socket or a
// device in the file's place. Such files are opened only through this class: opening
// never blocks (a FIFO without a writer is refused, not waited on), anything but a
// regular file is refused, and every read is checked against the size the file had when
// it was opened.
//
// Example:
//   if (auto file = files::RegularFile::open(path)) {
//     std::array<std::byte, 64> header;
//     if (file->read(0, header)) { ... }
//   }
class RegularFile {
 public:
  // Absent when the file cannot be opened or is not a regular file.
  static std::optional<RegularFile> open(const std::filesystem::path& path);

  RegularFile(RegularFile&& other) noexcept;
  RegularFile& operator=(RegularFile&& other) noexcept;
  RegularFile(const RegularFile&) = delete;
  RegularFile& operator=(const RegularFile&) = delete;
  ~RegularFile();

  std::uint64_t size() const { return size_; }
  // The open descriptor, for handing the file to a library that reads it itself; it stays
  // owned by this object.
  int descriptor() const { return descriptor_; }

  // Fills `out` from `offset`, or returns false: short files, errors and ranges past the
  // size all fail.
  bool read(std::uint64_t offset, std::span<std::byte> out) const;
  // Exactly `count` bytes at `offset`, or absent.
  std::optional<std::vector<std::byte>> read(std::uint64_t offset, std::uint64_t count) const;

 private:
  RegularFile(int descriptor, std::uint64_t size) : descriptor_(descriptor), size_(size) {}

  int descriptor_ = -1;
  std::uint64_t size_ = 0;
};

}  // namespace talvenor::files
