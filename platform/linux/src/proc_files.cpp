#include "proc_files.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string_view>

namespace talvenor::live::proc {
namespace {

std::string procPath(pid_t pid, std::string_view rest) {
  return "/proc/" + std::to_string(pid) + "/" + std::string(rest);
}

template <typename T>
std::optional<T> parseNumber(std::string_view text, int base = 10) {
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

// The hexadecimal signal mask of a "Sig...:" line of /proc/PID/status.
std::optional<std::uint64_t> statusMask(pid_t pid, std::string_view field) {
  std::ifstream status(procPath(pid, "status"));
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field)) {
      std::string_view value(line);
      value.remove_prefix(field.size());
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
        value.remove_prefix(1);
      }
      return parseNumber<std::uint64_t>(value, 16);
    }
  }
  return std::nullopt;
}

}  // namespace

std::vector<pid_t> threadIds(pid_t pid) {
  std::vector<pid_t> ids;
  DIR* directory = opendir(procPath(pid, "task").c_str());
  if (directory == nullptr) {
    return ids;
  }
  while (const dirent* entry = readdir(directory)) {
    if (auto tid = parseNumber<pid_t>(entry->d_name)) {
      ids.push_back(*tid);
    }
  }
  closedir(directory);
  return ids;
}

std::optional<pid_t> threadGroupOf(pid_t tid) {
  std::ifstream status(procPath(tid, "status"));
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Tgid:")) {
      std::string_view value(line);
      value.remove_prefix(5);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
        value.remove_prefix(1);
      }
      return parseNumber<pid_t>(value);
    }
  }
  return std::nullopt;
}

bool hasDefaultDisposition(pid_t pid, int signal) {
  const std::uint64_t bit = std::uint64_t{1} << (signal - 1);
  const auto caught = statusMask(pid, "SigCgt:");
  const auto ignored = statusMask(pid, "SigIgn:");
  // When the masks cannot be read the process is treated as unhandled: a missed report
  // is worse than a report of a crash the program would have survived.
  return (caught.value_or(0) & bit) == 0 && (ignored.value_or(0) & bit) == 0;
}

std::optional<char> threadState(pid_t pid, pid_t tid) {
  std::ifstream stat(procPath(pid, "task/" + std::to_string(tid) + "/stat"));
  const std::string text{std::istreambuf_iterator<char>(stat), std::istreambuf_iterator<char>()};
  // "TID (comm) S ...": the name may hold any byte, parentheses and line feeds included,
  // so look after the last ')'.
  const auto end = text.rfind(')');
  if (end == std::string::npos || end + 2 >= text.size() || text[end + 1] != ' ') {
    return std::nullopt;
  }
  return text[end + 2];
}

bool hasEnded(char state) {
  return state == 'Z' || state == 'X' || state == 'x';
}

std::optional<std::string> threadName(pid_t pid, pid_t tid) {
  std::ifstream comm(procPath(pid, "task/" + std::to_string(tid) + "/comm"));
  std::string name;
  if (!std::getline(comm, name)) {
    return std::nullopt;
  }
  return name;
}

std::vector<Mapping> namedMappings(pid_t pid) {
  std::vector<Mapping> mappings;
  std::ifstream maps(procPath(pid, "maps"));
  std::string line;
  while (std::getline(maps, line)) {
    // start-end perms offset dev inode path
    std::istringstream fields(line);
    std::string range, perms, offset, device, inode;
    if (!(fields >> range >> perms >> offset >> device >> inode)) {
      continue;
    }
    std::string path;
    std::getline(fields, path);
    const auto first = path.find_first_not_of(' ');
    if (first == std::string::npos) {
      continue;  // anonymous
    }
    path.erase(0, first);
    bool deleted = false;
    if (path.front() == '/' && path.ends_with(" (deleted)")) {
      path.erase(path.size() - 10);
      deleted = true;
    }
    const auto dash = range.find('-');
    if (dash == std::string::npos) {
      continue;
    }
    auto start = parseNumber<std::uint64_t>(std::string_view(range).substr(0, dash), 16);
    auto end = parseNumber<std::uint64_t>(std::string_view(range).substr(dash + 1), 16);
    auto fileOffset = parseNumber<std::uint64_t>(offset, 16);
    auto inodeNumber = parseNumber<std::uint64_t>(inode);
    if (!start || !end || !fileOffset || !inodeNumber || *end <= *start) {
      continue;
    }
    mappings.push_back({.start = *start,
                        .end = *end,
                        .offset = *fileOffset,
                        .executable = perms.size() > 2 && perms[2] == 'x',
                        .device = device,
                        .inode = *inodeNumber,
                        .path = std::move(path),
                        .deleted = deleted});
  }
  return mappings;
}

std::optional<std::string> executablePath(pid_t pid) {
  std::string buffer(4096, '\0');
  const ssize_t length = readlink(procPath(pid, "exe").c_str(), buffer.data(), buffer.size());
  if (length <= 0 || static_cast<std::size_t>(length) >= buffer.size()) {
    return std::nullopt;
  }
  buffer.resize(static_cast<std::size_t>(length));
  if (buffer.ends_with(" (deleted)")) {
    buffer.erase(buffer.size() - 10);
  }
  return buffer;
}

}  // namespace talvenor::live::proc
