#include "talvenor/foundation/folder_watch.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace talvenor {

std::optional<FolderWatch> FolderWatch::open(const std::filesystem::path& folder) {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) {
    return std::nullopt;
  }
  if (::inotify_add_watch(fd, folder.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE | IN_ONLYDIR) < 0) {
    ::close(fd);
    return std::nullopt;
  }
  return FolderWatch(fd);
}

FolderWatch::FolderWatch(FolderWatch&& other) noexcept : fd_(other.fd_) {
  other.fd_ = -1;
}

FolderWatch::~FolderWatch() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

bool FolderWatch::wait(std::chrono::milliseconds timeout) {
  pollfd ready{fd_, POLLIN, 0};
  const int milliseconds =
      static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0, INT_MAX));
  int got = 0;
  do {
    got = ::poll(&ready, 1, milliseconds);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) {
    return false;
  }
  alignas(inotify_event) char events[4096];
  while (::read(fd_, events, sizeof events) > 0) {
  }
  return true;
}

}  // namespace talvenor
