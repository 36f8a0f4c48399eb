#include "proc_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string_view>

namespace talvenor::live::proc {
namespace {

std::string procPath(pid_t pid, std::string_view rest) {
  return "/proc/" + std::to_string(pid) + "/" + std::string(rest);
}

// The whole text must be the number: "12ab", an empty text, a leading space and a value too large
// for T all give absent. Base 16 takes digits without a "0x", as the kernel writes them.
template <typename T>
std::optional<T> parseNumber(std::string_view text, int base = 10) {
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

// The value of a "Field:\t..." line of a status file. Its first line, the thread's name,
// is escaped by the kernel: no name can make a line of its own.
std::optional<std::string_view> statusField(std::string_view text, std::string_view name) {
  // The leading line feed ties the match to the start of a line: without it, "Pid" would also
  // match inside "PPid:\t". The result is a view into `text`, which must outlive it.
  const std::string key = "\n" + std::string(name) + ":\t";
  const auto start = text.find(key);
  if (start == std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view value = text.substr(start + key.size());
  return value.substr(0, value.find('\n'));
}

// The first `limit` bytes of a file of /proc, or absent when it cannot be opened. The
// buffer grows as the file does: most files are far below their limit.
std::optional<std::string> readStart(const std::string& path, std::size_t limit) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::nullopt;
  }
  std::string text;
  std::size_t size = 0;
  while (size < limit) {
    if (size == text.size()) {
      text.resize(std::min(limit, std::max<std::size_t>(4096, 2 * text.size())));
    }
    const ssize_t got = read(fd, text.data() + size, text.size() - size);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      break;
    }
    size += static_cast<std::size_t>(got);
  }
  close(fd);
  text.resize(size);
  return text;
}

// A status file is about 1.5 KiB; the fields read come in its first half.
constexpr std::size_t kStatusBytes = 8192;

}  // namespace

std::vector<pid_t> threadIds(pid_t pid) {
  std::vector<pid_t> ids;
  DIR* directory = opendir(procPath(pid, "task").c_str());
  if (directory == nullptr) {
    return ids;
  }
  while (const dirent* entry = readdir(directory)) {
    // "." and ".." do not parse as numbers and drop out here. Threads may start or end during the
    // listing.
    if (auto tid = parseNumber<pid_t>(entry->d_name)) {
      ids.push_back(*tid);
    }
  }
  closedir(directory);
  return ids;
}

std::optional<pid_t> threadGroupOf(pid_t tid) {
  // /proc/TID opens for any thread's id, even though a listing of /proc shows only those of
  // processes.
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

std::optional<SignalAction> signalAction(pid_t tid, int signal) {
  const std::optional<std::string> status = readStart(procPath(tid, "status"), kStatusBytes);
  if (!status) {
    return std::nullopt;
  }
  const std::string_view text = *status;
  const auto field = [&text](std::string_view name) {
    // A missing field becomes an empty text, which parseNumber refuses, so the one test below
    // covers missing and malformed fields alike.
    return statusField(text, name).value_or(std::string_view());
  };
  const auto pid = parseNumber<pid_t>(field("Tgid"));
  const auto caught = parseNumber<std::uint64_t>(field("SigCgt"), 16);
  const auto ignored = parseNumber<std::uint64_t>(field("SigIgn"), 16);
  if (!pid || !caught || !ignored || signal < 1 || signal > 64) {
    return std::nullopt;
  }
  // Signal n is bit n - 1 of the masks: SIGSEGV, 11, is bit 10, or 0x400. The range check above
  // keeps the shift between 0 and 63.
  const std::uint64_t bit = std::uint64_t{1} << (signal - 1);
  return SignalAction{*pid, (*caught & bit) == 0 && (*ignored & bit) == 0};
}

std::optional<char> threadState(pid_t pid, pid_t tid) {
  std::ifstream stat(procPath(pid, "task/" + std::to_string(tid) + "/stat"));
  const std::string text{std::istreambuf_iterator<char>(stat), std::istreambuf_iterator<char>()};
  // "TID (comm) S ...": the name may hold any byte, parentheses and line feeds included,
  // so look after the last ')'.
  const auto end = text.rfind(')');
  // The letter stands two past the parenthesis: in "7 (a) b) S 1" the last ')' is at 7 and the S
  // at 9. A thread that is gone leaves the text empty, so no ')' is found.
  if (end == std::string::npos || end + 2 >= text.size() || text[end + 1] != ' ') {
    return std::nullopt;
  }
  return text[end + 2];
}

bool hasEnded(char state) {
  return state == 'Z' || state == 'X' || state == 'x';
}

std::optional<std::string> threadName(pid_t pid, pid_t tid) {
  // Read into a small string rather than through a stream, whose set-up costs more than
  // the read: a capture names every thread. The kernel keeps at most 15 bytes, and ends
  // them with a line feed, which is all it adds: a line feed within is the name's own.
  constexpr std::size_t kCommBytes = 256;
  std::optional<std::string> name =
      readStart(procPath(pid, "task/" + std::to_string(tid) + "/comm"), kCommBytes);
  if (!name || name->empty()) {
    return std::nullopt;
  }
  if (name->back() == '\n') {
    name->pop_back();
  }
  return name;
}

namespace {

// A path as /proc/PID/maps writes it, its lines kept one to a mapping: a line feed in the
// path is written "\012", and nothing else is escaped. A path that held those four
// characters as they are is told apart by what the file system has.
std::string unescapedPath(const std::string& written) {
  if (written.find("\\012") == std::string::npos) {
    return written;
  }
  std::string path;
  for (std::size_t i = 0; i < written.size(); ++i) {
    if (written.compare(i, 4, "\\012") == 0) {
      path += '\n';
      i += 3;
    } else {
      path += written[i];
    }
  }
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0 && ::lstat(written.c_str(), &status) == 0) {
    return written;
  }
  return path;
}

}  // namespace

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
    path = unescapedPath(path);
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
  // readlink cuts a long path without saying so and adds no NUL. A result that fills the buffer
  // may have been cut, so it is refused; the longest path accepted is 4095 bytes.
  if (length <= 0 || static_cast<std::size_t>(length) >= buffer.size()) {
    return std::nullopt;
  }
  buffer.resize(static_cast<std::size_t>(length));
  if (buffer.ends_with(" (deleted)")) {
    buffer.erase(buffer.size() - 10);
  }
  return buffer;
}

namespace {

// A status file of /proc: the process's or one of its threads'.
std::optional<ProcessStatus> statusAt(const std::string& path) {
  const std::optional<std::string> status = readStart(path, kStatusBytes);
  if (!status) {
    return std::nullopt;
  }
  ProcessStatus result;
  if (const auto parent = statusField(*status, "PPid")) {
    result.parentPid = parseNumber<pid_t>(*parent);
  }
  // "Uid:\treal\teffective\tsaved\tfilesystem"
  if (const auto uids = statusField(*status, "Uid")) {
    result.realUid = parseNumber<std::uint32_t>(uids->substr(0, uids->find('\t')));
    if (const std::size_t tab = uids->find('\t'); tab != std::string_view::npos) {
      const std::string_view rest = uids->substr(tab + 1);
      result.effectiveUid = parseNumber<std::uint32_t>(rest.substr(0, rest.find('\t')));
    }
  }
  if (const auto tracer = statusField(*status, "TracerPid")) {
    result.tracerPid = parseNumber<pid_t>(*tracer);
  }
  if (auto ids = statusField(*status, "NSpid")) {
    while (!ids->empty()) {
      const std::size_t tab = ids->find('\t');
      const auto id = parseNumber<pid_t>(ids->substr(0, tab));
      if (!id) {
        result.namespacePids.clear();
        break;
      }
      result.namespacePids.push_back(*id);
      ids->remove_prefix(tab == std::string_view::npos ? ids->size() : tab + 1);
    }
  }
  return result;
}

}  // namespace

std::optional<ProcessStatus> processStatus(pid_t pid) {
  return statusAt(procPath(pid, "status"));
}

std::optional<pid_t> threadByNamespaceId(pid_t pid, pid_t namespaceTid) {
  const std::optional<ProcessStatus> process = processStatus(pid);
  if (!process || process->namespacePids.size() <= 1) {
    // In this process's own namespace: the id is the same.
    return threadGroupOf(namespaceTid) == pid ? std::optional<pid_t>(namespaceTid) : std::nullopt;
  }
  for (const pid_t tid : threadIds(pid)) {
    const auto thread = statusAt(procPath(pid, "task/" + std::to_string(tid) + "/status"));
    if (thread && !thread->namespacePids.empty() && thread->namespacePids.back() == namespaceTid) {
      return tid;
    }
  }
  return std::nullopt;
}

std::optional<std::vector<std::string>> commandLine(pid_t pid) {
  const int fd = open(procPath(pid, "cmdline").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::nullopt;
  }
  std::vector<std::string> arguments;
  // Carries an argument from one read to the next: "ab\0c" followed by "d\0" gives "ab" and "cd".
  std::string current;
  bool pending = false;  // `current` has begun: bytes were read since the last NUL
  bool full = false;
  bool failed = false;
  std::size_t kept = 0;
  std::size_t total = 0;
  std::vector<char> buffer(64 * 1024);
  while (!full && total < kMaxCommandLineRead) {
    const ssize_t got =
        read(fd, buffer.data(), std::min(buffer.size(), kMaxCommandLineRead - total));
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      // Only an error before the first byte makes the result absent. A later one keeps the
      // arguments read so far, and an immediate end of file gives an empty list.
      failed = got < 0 && total == 0;
      break;
    }
    total += static_cast<std::size_t>(got);
    std::string_view chunk(buffer.data(), static_cast<std::size_t>(got));
    while (!chunk.empty() && !full) {
      const std::size_t end = chunk.find('\0');
      const std::string_view piece = chunk.substr(0, end);
      // With 8000 bytes already in `current`, room is 192. The rest of a longer argument is
      // dropped but still consumed, so the next one starts after the right NUL.
      const std::size_t room = kMaxArgumentBytes - std::min(current.size(), kMaxArgumentBytes);
      const std::string_view part = piece.substr(0, room);
      current.append(part);
      kept += part.size();
      pending = true;
      if (end == std::string_view::npos) {
        break;
      }
      arguments.push_back(std::move(current));
      current.clear();
      pending = false;
      chunk.remove_prefix(end + 1);
      // Tested only when an argument is complete, so the kept bytes may pass their limit by less
      // than one argument's maximum.
      full = arguments.size() == kMaxArguments || kept >= kMaxCommandLineBytes;
    }
  }
  close(fd);
  if (failed) {
    return std::nullopt;
  }
  // Bytes without a closing NUL make a last argument, also when the read limit cut it short.
  if (pending && !full) {
    arguments.push_back(std::move(current));
  }
  return arguments;
}

std::vector<pid_t> processesHoldingPipe(std::uint64_t inode) {
  const std::string target = "pipe:[" + std::to_string(inode) + "]";
  std::vector<pid_t> holders;
  std::error_code error;
  for (std::filesystem::directory_iterator process("/proc", error), end; !error && process != end;
       process.increment(error)) {
    const std::string name = process->path().filename().native();
    // Only names made of digits are processes. This also skips "self", which would list the
    // calling process a second time.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    // Kept apart from the outer error, so that a process whose descriptors cannot be listed, or
    // that has just ended, is passed over without ending the whole search.
    std::error_code unreadable;
    for (std::filesystem::directory_iterator fd(process->path() / "fd", unreadable), last;
         !unreadable && fd != last; fd.increment(unreadable)) {
      std::error_code gone;
      // A descriptor closed since the listing gives an empty path, which never equals the target.
      if (std::filesystem::read_symlink(fd->path(), gone).native() == target) {
        holders.push_back(static_cast<pid_t>(std::stol(name)));
        // One match is enough: a process holding both ends of the pipe is still listed once.
        break;
      }
    }
  }
  return holders;
}

ProcessFiles processFiles(pid_t pid, bool environment) {
  ProcessFiles files;
  files.maps = readStart(procPath(pid, "maps"), ProcessFiles::kLimit);
  files.status = readStart(procPath(pid, "status"), ProcessFiles::kLimit);
  files.commandLine = readStart(procPath(pid, "cmdline"), ProcessFiles::kLimit);
  files.auxv = readStart(procPath(pid, "auxv"), ProcessFiles::kLimit);
  if (environment) {
    files.environment = readStart(procPath(pid, "environ"), ProcessFiles::kLimit);
  }
  // The start time: the boot time plus field 22 of stat, in clock ticks after boot. The
  // fields after the name, which ends at the last ')', hold no spaces of their own.
  const auto stat = readStart(procPath(pid, "stat"), 4096);
  const auto boot = readStart("/proc/stat", 64 * 1024);
  const long ticks = sysconf(_SC_CLK_TCK);
  if (!stat || !boot || ticks <= 0) {
    return files;
  }
  const std::size_t close = stat->rfind(')');
  const std::size_t btime = boot->find("\nbtime ");
  if (close == std::string::npos || btime == std::string::npos) {
    return files;
  }
  std::string_view rest = std::string_view(*stat).substr(close + 2);  // field 3 on
  for (int field = 3; field < 22; ++field) {
    const std::size_t space = rest.find(' ');
    if (space == std::string_view::npos) {
      return files;
    }
    rest.remove_prefix(space + 1);
  }
  std::string_view booted = std::string_view(*boot).substr(btime + 7);
  const auto started = parseNumber<std::uint64_t>(rest.substr(0, rest.find(' ')));
  const auto bootTime = parseNumber<std::uint64_t>(booted.substr(0, booted.find('\n')));
  if (started && bootTime) {
    files.startTime = *bootTime + *started / static_cast<std::uint64_t>(ticks);
  }
  return files;
}

}  // namespace talvenor::live::proc
