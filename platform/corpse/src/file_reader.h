#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

#include "talvenor/corpse/image_layout.h"

namespace talvenor::corpse::detail {

// A regular file opened for reading ranges of it, closed when the object goes away.
class FileReader {
 public:
  // Absent when the file cannot be opened or is not a regular file.
  static std::optional<FileReader> open(const std::filesystem::path& path);

  FileReader(FileReader&& other) noexcept;
  FileReader& operator=(FileReader&& other) noexcept;
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;
  ~FileReader();

  std::uint64_t size() const { return size_; }
  // Fills `out` from `offset`, or returns false: short files, errors and ranges past
  // the size all fail.
  bool read(std::uint64_t offset, std::span<std::byte> out) const;

 private:
  FileReader(int descriptor, std::uint64_t size) : descriptor_(descriptor), size_(size) {}

  int descriptor_ = -1;
  std::uint64_t size_ = 0;
};

// The layout of an opened image file, reading only its headers.
std::optional<ImageLayout> readImageLayout(const FileReader& file);

}  // namespace talvenor::corpse::detail
