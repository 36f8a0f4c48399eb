#include "talvenor/foundation/file_operations.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <utility>

#include "descriptor.h"

namespace talvenor::files {
namespace {

std::error_code errorFrom(int number) {
  return {number, std::system_category()};
}
std::error_code lastError() {
  return errorFrom(errno);
}

// c_str() would silently cut such a path at the NUL and act on another file.
bool holdsNul(const std::filesystem::path& path) {
  return path.native().find('\0') != std::string::npos;
}

}  // namespace

Result<std::vector<std::filesystem::path>> listDirectory(const std::filesystem::path& path) {
  if (holdsNul(path)) {
    return errorFrom(EINVAL);
  }
  std::error_code error;
  std::filesystem::directory_iterator entry(path, error);
  std::vector<std::filesystem::path> entries;
  // A failed increment leaves the end iterator and sets the error.
  for (; !error && entry != std::filesystem::directory_iterator(); entry.increment(error)) {
    entries.push_back(entry->path());
  }
  if (error) {
    return error;
  }
  return Result<std::vector<std::filesystem::path>>(std::move(entries));
}

Result<std::string> readFile(const std::filesystem::path& path, std::size_t maximumSize) {
  if (holdsNul(path)) {
    return errorFrom(EINVAL);
  }
  // One byte past the limit tells a file over it, and the padding comes on top: both
  // must fit in a string.
  maximumSize = std::min(maximumSize, std::string().max_size() - readPadding - 1);
  // O_NONBLOCK keeps the open of a pipe from waiting for a writer; it is refused below.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    return lastError();
  }
  Descriptor file(fd);
  // The size is only a first guess: the file may grow while it is read. Each try reads
  // into a buffer one byte larger than the size it expects; a full buffer means the file
  // grew, and the next try starts over with the new size, the last one with the limit.
  // The earlier buffer is freed first, so no more than the limit is ever held.
  constexpr int tries = 3;
  for (int attempt = 0; attempt < tries; ++attempt) {
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) {
      return lastError();
    }
    if (S_ISDIR(status.st_mode)) {
      return errorFrom(EISDIR);
    }
    if (!S_ISREG(status.st_mode)) {
      return errorFrom(EINVAL);
    }
    if (status.st_size < 0 || static_cast<std::uintmax_t>(status.st_size) > maximumSize) {
      return errorFrom(EFBIG);
    }
    const std::size_t expected =
        attempt + 1 < tries ? static_cast<std::size_t>(status.st_size) : maximumSize;
    std::string contents;
    contents.reserve(expected + 1 + readPadding);
    contents.resize(expected + 1);
    std::size_t filled = 0;
    while (filled < contents.size()) {
      const ssize_t count = ::pread(file.get(), contents.data() + filled, contents.size() - filled,
                                    static_cast<off_t>(filled));
      if (count < 0) {
        if (errno == EINTR) {
          continue;
        }
        return lastError();
      }
      if (count == 0) {
        break;
      }
      filled += static_cast<std::size_t>(count);
    }
    if (filled <= expected) {
      contents.resize(filled);
      // Moved, never copied: a copy would not keep the spare capacity.
      return Result<std::string>(std::move(contents));
    }
    if (expected == maximumSize) {
      return errorFrom(EFBIG);
    }
  }
  return errorFrom(EFBIG);
}

std::error_code removeFile(const std::filesystem::path& path) {
  if (holdsNul(path)) {
    return errorFrom(EINVAL);
  }
  if (::unlink(path.c_str()) != 0) {
    return lastError();
  }
  return {};
}

std::error_code checkExecutable(const std::filesystem::path& path) {
  if (holdsNul(path)) {
    return errorFrom(EINVAL);
  }
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    return lastError();
  }
  if (S_ISDIR(status.st_mode)) {
    return errorFrom(EISDIR);
  }
  // exec refuses anything but a regular file with EACCES, whoever asks.
  if (!S_ISREG(status.st_mode)) {
    return errorFrom(EACCES);
  }
  if (::access(path.c_str(), X_OK) != 0) {
    return lastError();
  }
  return {};
}

}  // namespace talvenor::files
