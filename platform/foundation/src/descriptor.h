#pragma once

#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace talvenor::files {

// Owns a file descriptor; closing it explicitly reports the error that a write may only
// reveal at close.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) {
      reset(std::exchange(other.fd_, -1));
    }
    return *this;
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { reset(-1); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }

  std::error_code close() {
    const int fd = std::exchange(fd_, -1);
    // On Linux the descriptor is released even when close is interrupted.
    if (::close(fd) != 0 && errno != EINTR) {
      return {errno, std::system_category()};
    }
    return {};
  }

 private:
  void reset(int fd) {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = fd;
  }

  int fd_ = -1;
};

}  // namespace talvenor::files
