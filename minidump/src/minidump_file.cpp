#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "talvenor/minidump/minidump_writer.h"

namespace talvenor::minidump {
namespace {

std::optional<std::string> readFile(const std::string& path, std::size_t limit) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    return std::nullopt;
  }
  std::string text(limit, '\0');
  file.read(text.data(), static_cast<std::streamsize>(limit));
  text.resize(static_cast<std::size_t>(file.gcount()));
  return text;
}

}  // namespace

MachineFacts machineFacts() {
  const std::size_t limit = Limits{}.linuxStreamBytes;
  MachineFacts machine;
  const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  if (cpus > 0) {
    machine.cpuCount = static_cast<std::uint32_t>(cpus);
  }
  struct utsname names {};
  if (uname(&names) == 0) {
    machine.kernelRelease = names.release;
    machine.kernelVersion = names.version;
  }
  machine.cpuInfo = readFile("/proc/cpuinfo", limit);
  machine.osRelease = readFile("/etc/os-release", limit);
  return machine;
}

bool writeMinidumpFile(const std::filesystem::path& path, const std::vector<std::byte>& bytes,
                       unsigned mode, std::string& why) {
  const std::filesystem::path temporary = path.string() + ".tmp-" + std::to_string(getpid());
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                        static_cast<mode_t>(mode));
  if (fd < 0) {
    why = temporary.string() + ": " + std::strerror(errno);
    return false;
  }
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t count = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count <= 0) {
      why = temporary.string() + ": " + std::strerror(errno);
      ::close(fd);
      ::unlink(temporary.c_str());
      return false;
    }
    written += static_cast<std::size_t>(count);
  }
  const bool synced = ::fchmod(fd, static_cast<mode_t>(mode)) == 0 && ::fsync(fd) == 0;
  if (::close(fd) != 0 || !synced || ::rename(temporary.c_str(), path.c_str()) != 0) {
    why = path.string() + ": " + std::strerror(errno);
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

}  // namespace talvenor::minidump
