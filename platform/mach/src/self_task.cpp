#include "self_task.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string_view>

namespace talvenor::mach::detail {
namespace {

// The whole of a small /proc file, or absent.
std::optional<std::string> readProcFile(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::nullopt;
  }
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (got == 0) {
      break;
    }
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return text;
}

// The value in kB of a "Key:   123 kB" line, or absent when the line is not there.
std::optional<std::uint64_t> kilobytesOf(std::string_view text, std::string_view key) {
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) {
      end = text.size();
    }
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != ':') {
      continue;
    }
    line.remove_prefix(key.size() + 1);
    while (!line.empty() && line.front() == ' ') {
      line.remove_prefix(1);
    }
    std::uint64_t value = 0;
    const auto [ptr, ec] = std::from_chars(line.data(), line.data() + line.size(), value);
    if (ec != std::errc() || ptr == line.data()) {
      return std::nullopt;
    }
    return value;
  }
  return std::nullopt;
}

}  // namespace

bool SelfTask::read(std::uint64_t address, std::span<std::byte> out) {
  if (out.empty()) {
    return true;
  }
  if (address > UINT64_MAX - (out.size() - 1)) {
    return false;
  }
  // The kernel copies what it can and may stop short at an unmapped page; a short
  // copy is continued and a failing one fails the whole read.
  const pid_t self = ::getpid();
  std::size_t done = 0;
  while (done < out.size()) {
    iovec local{out.data() + done, out.size() - done};
    iovec remote{reinterpret_cast<void*>(static_cast<std::uintptr_t>(address + done)),
                 out.size() - done};
    const ssize_t got = ::process_vm_readv(self, &local, 1, &remote, 1, 0);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      return false;
    }
    done += static_cast<std::size_t>(got);
  }
  return true;
}

// The closest measure of the physical footprint a Linux kernel keeps: the memory
// only this process holds and has written (Private_Dirty, with private huge pages),
// plus what of it is swapped out, as compressed pages count toward a footprint.
std::optional<std::uint64_t> SelfTask::physicalFootprint() {
  const auto text = readProcFile("/proc/self/smaps_rollup");
  if (!text) {
    return std::nullopt;
  }
  const auto dirty = kilobytesOf(*text, "Private_Dirty");
  if (!dirty) {
    return std::nullopt;
  }
  std::uint64_t kilobytes = *dirty;
  for (const std::string_view key : {"Private_Hugetlb", "Swap"}) {
    const std::uint64_t more = kilobytesOf(*text, key).value_or(0);
    if (more > UINT64_MAX - kilobytes) {
      return std::nullopt;
    }
    kilobytes += more;
  }
  if (kilobytes > UINT64_MAX / 1024) {
    return std::nullopt;
  }
  return kilobytes * 1024;
}

}  // namespace talvenor::mach::detail
