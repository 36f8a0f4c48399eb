#include "talvenor/foundation/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace talvenor::files {

std::optional<RegularFile> RegularFile::open(const std::filesystem::path& path) {
  // Non-blocking, so that a FIFO in a file's place is refused rather than waited on; no
  // terminal in the file's place becomes this process's controlling terminal.
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (descriptor < 0) {
    return std::nullopt;
  }
  struct stat status {};
  if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size < 0) {
    ::close(descriptor);
    return std::nullopt;
  }
  // Reads of a regular file never block; the flag is dropped so that libraries handed the
  // descriptor see an ordinary one.
  const int flags = ::fcntl(descriptor, F_GETFL);
  if (flags >= 0) {
    ::fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK);
  }
  return RegularFile(descriptor, static_cast<std::uint64_t>(status.st_size));
}

RegularFile::RegularFile(RegularFile&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)), size_(other.size_) {}

RegularFile& RegularFile::operator=(RegularFile&& other) noexcept {
  if (this != &other) {
    if (descriptor_ >= 0) {
      ::close(descriptor_);
    }
    descriptor_ = std::exchange(other.descriptor_, -1);
    size_ = other.size_;
  }
  return *this;
}

RegularFile::~RegularFile() {
  if (descriptor_ >= 0) {
    ::close(descriptor_);
  }
}

bool RegularFile::read(std::uint64_t offset, std::span<std::byte> out) const {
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

std::optional<std::vector<std::byte>> RegularFile::read(std::uint64_t offset,
                                                        std::uint64_t count) const {
  if (offset > size_ || count > size_ - offset) {
    return std::nullopt;
  }
  std::vector<std::byte> bytes(static_cast<std::size_t>(count));
  if (!read(offset, bytes)) {
    return std::nullopt;
  }
  return bytes;
}

}  // namespace talvenor::files
