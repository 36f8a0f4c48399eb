#pragma once

#include <chrono>
#include <filesystem>
#include <optional>

// Waiting for files to arrive in a folder (inotify): a file moved into it or written and
// closed there.
//
// Example:
//   auto watch = FolderWatch::open(store);
//   while (watch && watch->wait(std::chrono::minutes(1))) { ... look again ... }
namespace talvenor {

class FolderWatch {
 public:
  // Absent when the folder cannot be watched.
  static std::optional<FolderWatch> open(const std::filesystem::path& folder);
  FolderWatch(FolderWatch&& other) noexcept;
  FolderWatch& operator=(FolderWatch&&) = delete;
  ~FolderWatch();

  // Waits until a file arrives or `timeout` passes; true when one arrived (the events that
  // came meanwhile are all taken), false on the timeout or an error.
  bool wait(std::chrono::milliseconds timeout);

 private:
  explicit FolderWatch(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace talvenor
