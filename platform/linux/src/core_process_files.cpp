#include "core_process_files.h"

#include <elf.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

namespace talvenor::live::core {
namespace {

// /proc/PID/maps pads the part before the path to this width, then adds a space.
constexpr std::size_t kMapsPathColumn = 72;

// The NT_FILE mapping that holds `address`, if any.
const proc::Mapping* fileMappingAt(const Notes& notes, std::uint64_t address) {
  if (!notes.files) {
    return nullptr;
  }
  for (const proc::Mapping& mapping : *notes.files) {
    if (address >= mapping.start && address < mapping.end) {
      return &mapping;
    }
  }
  return nullptr;
}

std::string mapsLine(const Segment& segment, const Notes& notes) {
  std::uint64_t offset = 0;
  std::string path;
  if (const auto vdso = notes.auxvValue(AT_SYSINFO_EHDR); vdso && segment.contains(*vdso)) {
    path = "[vdso]";
  } else if (const proc::Mapping* file = fileMappingAt(notes, segment.address)) {
    const std::uint64_t into = segment.address - file->start;
    if (file->offset <= std::numeric_limits<std::uint64_t>::max() - into) {
      offset = file->offset + into;
      path = file->path + (file->deleted ? " (deleted)" : "");
    }
  }
  std::array<char, 128> prefix{};
  const int length = std::snprintf(
      prefix.data(), prefix.size(), "%08llx-%08llx %c%c%cp %08llx 00:00 0 ",
      static_cast<unsigned long long>(segment.address),
      static_cast<unsigned long long>(segment.end()), (segment.flags & PF_R) != 0 ? 'r' : '-',
      (segment.flags & PF_W) != 0 ? 'w' : '-', (segment.flags & PF_X) != 0 ? 'x' : '-',
      static_cast<unsigned long long>(offset));
  std::string line(prefix.data(), length > 0 ? static_cast<std::size_t>(length) : 0);
  if (!path.empty()) {
    if (line.size() < kMapsPathColumn) {
      line.append(kMapsPathColumn - line.size(), ' ');
    }
    line += ' ';
    line += path;
  }
  line += '\n';
  return line;
}

std::string mapsOf(const Notes& notes, const std::vector<Segment>& segments) {
  std::string maps;
  for (const Segment& segment : segments) {
    const std::string line = mapsLine(segment, notes);
    if (maps.size() + line.size() > ProcessFiles::kLimit) {
      break;  // whole lines only
    }
    maps += line;
  }
  return maps;
}

// The words /proc/PID/status gives to the states the kernel names in NT_PRPSINFO.
std::string_view stateWords(char state) {
  switch (state) {
    case 'R':
      return "running";
    case 'S':
      return "sleeping";
    case 'D':
      return "disk sleep";
    case 'T':
      return "stopped";
    case 'Z':
      return "zombie";
    default:
      return {};
  }
}

// The process's name as /proc/PID/status writes it: a line feed and a backslash escaped,
// so that the name stays on its line.
std::string escapedName(std::string_view name) {
  std::string escaped;
  for (const char c : name) {
    if (c == '\n') {
      escaped += "\\n";
    } else if (c == '\\') {
      escaped += "\\\\";
    } else {
      escaped += c;
    }
  }
  return escaped;
}

std::string statusOf(const Notes& notes) {
  std::string status;
  std::array<char, 160> line{};
  const auto add = [&status, &line](int length) {
    if (length > 0) {
      status.append(line.data(), std::min(static_cast<std::size_t>(length), line.size() - 1));
    }
  };
  if (const auto& process = notes.process) {
    status += "Name:\t" + escapedName(process->name) + "\n";
    if (const std::string_view words = stateWords(process->state); !words.empty()) {
      status += std::string("State:\t") + process->state + " (" + std::string(words) + ")\n";
    }
    add(std::snprintf(line.data(), line.size(), "Pid:\t%d\nPPid:\t%d\n", process->pid,
                      process->parentPid));
    add(std::snprintf(line.data(), line.size(), "Uid:\t%u\t%u\t%u\t%u\nGid:\t%u\t%u\t%u\t%u\n",
                      process->uid, process->uid, process->uid, process->uid, process->gid,
                      process->gid, process->gid, process->gid));
  }
  add(std::snprintf(line.data(), line.size(), "Threads:\t%zu\n", notes.threads.size()));
  return status;
}

std::optional<std::string> commandLineOf(const Notes& notes) {
  if (!notes.process || notes.process->arguments.empty()) {
    return std::nullopt;
  }
  std::string arguments = notes.process->arguments;
  for (char& c : arguments) {
    if (c == ' ') {
      c = '\0';
    }
  }
  arguments += '\0';
  return arguments;
}

std::optional<std::string> auxvOf(const Notes& notes) {
  if (notes.auxv.empty()) {
    return std::nullopt;
  }
  std::string bytes;
  const auto add = [&bytes](std::uint64_t value) {
    char word[sizeof value];
    std::memcpy(word, &value, sizeof value);
    bytes.append(word, sizeof word);
  };
  for (const auto& [type, value] : notes.auxv) {
    add(type);
    add(value);
  }
  add(AT_NULL);
  add(0);
  return bytes;
}

}  // namespace

ProcessFiles processFilesOf(const Notes& notes, const std::vector<Segment>& segments) {
  ProcessFiles files;
  if (!segments.empty()) {
    files.maps = mapsOf(notes, segments);
  }
  files.status = statusOf(notes);
  files.commandLine = commandLineOf(notes);
  files.auxv = auxvOf(notes);
  return files;
}

}  // namespace talvenor::live::core
