/*
 * Owns one descriptor for a regular file and reads exact byte ranges from it. The size is taken
 * once, when the file is opened, and each read is checked against it before pread is called at an
 * explicit offset, so reads share no file position. A descriptor of -1 marks an object that owns
 * nothing, which the moves and the destructor rely on.
 */
#include "file_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace talvenor::corpse::detail {

std::optional<FileReader> FileReader::open(const std::filesystem::path& path) {
  // Non-blocking, so that a FIFO in a file's place is refused rather than waited on.
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (descriptor < 0) {
    return std::nullopt;
  }
  struct stat status {};
  if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size < 0) {
    ::close(descriptor);
    return std::nullopt;
  }
  return FileReader(descriptor, static_cast<std::uint64_t>(status.st_size));
}

FileReader::FileReader(FileReader&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)), size_(other.size_) {}

FileReader& FileReader::operator=(FileReader&& other) noexcept {
  if (this != &other) {
    if (descriptor_ >= 0) {
      ::close(descriptor_);
    }
    descriptor_ = std::exchange(other.descriptor_, -1);
    size_ = other.size_;
  }
  return *this;
}

FileReader::~FileReader() {
  if (descriptor_ >= 0) {
    ::close(descriptor_);
  }
}

bool FileReader::read(std::uint64_t offset, std::span<std::byte> out) const {
  // Testing the offset first keeps the subtraction from wrapping: with a size of 100, offset 90
  // leaves room for 10 bytes.
  if (offset > size_ || out.size() > size_ - offset) {
    return false;
  }
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t got = ::pread(descriptor_, out.data() + done, out.size() - done,
                                static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      return false;  // the file shrank or cannot be read
    }
    done += static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace talvenor::corpse::detail
