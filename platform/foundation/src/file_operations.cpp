#include "talvenor/foundation/file_operations.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <random>
#include <utility>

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

bool isDirectory(const std::filesystem::path& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// mkdir, with an existing directory counting as success.
std::error_code makeOneDirectory(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), 0777) == 0) {
    return {};
  }
  const int error = errno;
  if (error == EEXIST && isDirectory(path)) {
    return {};
  }
  return errorFrom(error);
}

std::error_code makeDirectories(const std::filesystem::path& path) {
  std::error_code error = makeOneDirectory(path);
  if (error != std::errc::no_such_file_or_directory) {
    return error;
  }
  // A parent is missing: make it, then try again.
  const std::filesystem::path parent = path.parent_path();
  if (parent.empty() || parent == path) {
    return error;
  }
  if (std::error_code parentError = makeDirectories(parent)) {
    return parentError;
  }
  return makeOneDirectory(path);
}

// Owns a file descriptor; closing it explicitly reports the error that a write may
// only reveal at close.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }

  int get() const { return fd_; }

  std::error_code close() {
    const int fd = fd_;
    fd_ = -1;
    // On Linux the descriptor is released even when close is interrupted.
    if (::close(fd) != 0 && errno != EINTR) {
      return lastError();
    }
    return {};
  }

 private:
  int fd_;
};

std::error_code writeAll(int fd, std::string_view bytes) {
  const char* next = bytes.data();
  std::size_t remaining = bytes.size();
  while (remaining > 0) {
    const ssize_t written = ::write(fd, next, remaining);
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return lastError();
    }
    if (written == 0) {
      return errorFrom(EIO);
    }
    next += written;
    remaining -= static_cast<std::size_t>(written);
  }
  return {};
}

std::error_code syncToDisk(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) {
      return lastError();
    }
  }
  return {};
}

// A name no other writer is likely to pick: hidden, based on the target's name, with
// 64 random bits and an extension that no reader mistakes for the target's kind.
std::filesystem::path temporaryPath(const std::filesystem::path& target) {
  static constexpr char digits[] = "0123456789abcdef";
  std::random_device device;
  std::uint64_t bits = (std::uint64_t{device()} << 32) | std::uint64_t{device()};
  std::string name = "." + target.filename().native() + ".";
  for (int index = 0; index < 16; ++index) {
    name += digits[bits & 0xF];
    bits >>= 4;
  }
  name += ".tmp";
  return target.parent_path() / name;
}

std::error_code writeAndRename(int fd, const std::filesystem::path& temporary,
                               const std::filesystem::path& path,
                               const std::function<void(const WritePiece&)>& produce) {
  Descriptor file(fd);
  std::error_code failed;
  produce([&](std::string_view piece) {
    if (!failed) {
      failed = writeAll(file.get(), piece);
    }
  });
  if (failed) {
    return failed;
  }
  if (std::error_code error = syncToDisk(file.get())) {
    return error;
  }
  if (std::error_code error = file.close()) {
    return error;
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    return lastError();
  }
  return {};
}

}  // namespace

std::error_code createDirectories(const std::filesystem::path& path) {
  if (holdsNul(path)) {
    return errorFrom(EINVAL);
  }
  return makeDirectories(path);
}

std::error_code writeAtomically(const std::filesystem::path& path, std::string_view bytes) {
  return writeAtomically(path, [bytes](const WritePiece& write) { write(bytes); });
}

std::error_code writeAtomically(const std::filesystem::path& path,
                                const std::function<void(const WritePiece&)>& produce) {
  if (holdsNul(path)) {
    return errorFrom(EINVAL);
  }
  if (!path.has_filename()) {
    return errorFrom(EISDIR);
  }
  // O_EXCL makes the temporary file ours alone; a clash with another writer's name only
  // means drawing another one.
  constexpr int attempts = 16;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    const std::filesystem::path temporary = temporaryPath(path);
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST) {
        continue;
      }
      return lastError();
    }
    std::error_code error;
    try {
      error = writeAndRename(fd, temporary, path, produce);
    } catch (...) {
      ::unlink(temporary.c_str());
      throw;
    }
    if (error) {
      ::unlink(temporary.c_str());
    }
    return error;
  }
  return errorFrom(EEXIST);
}

std::error_code replace(const std::filesystem::path& source, const std::filesystem::path& target) {
  if (holdsNul(source) || holdsNul(target)) {
    return errorFrom(EINVAL);
  }
  if (::rename(source.c_str(), target.c_str()) != 0) {
    return lastError();
  }
  return {};
}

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
