/*
 * Collects from /proc the executable, command line and thread names of a process that left a core,
 * once it is established that the pid still belongs to that process. The innermost pid, the start
 * time and the executable or short name are compared with the core first, and a mismatch ends the
 * work with nothing returned. Threads are then matched to the core by their innermost ids. A file
 * that is missing, too large or malformed makes the helpers return nothing, which is fatal for the
 * identity checks but not for the command line or a thread's name.
 */
#include "talvenor/linux/held_process.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <fstream>
#include <iterator>
#include <string_view>

#include "proc_files.h"

namespace talvenor::live {
namespace {

// Files under /proc are small; more than this is not read.
constexpr std::size_t kMaxProcFileBytes = std::size_t{1} << 20;

std::string procPath(pid_t pid, std::string_view rest) {
  return "/proc/" + std::to_string(pid) + "/" + std::string(rest);
}

// Reads until the end instead of asking for the size, which /proc reports as 0 for most files. A
// file over the limit gives nothing rather than a truncated text.
std::optional<std::string> readSmallFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    return std::nullopt;
  }
  std::string text;
  std::array<char, 4096> chunk{};
  // A short last chunk makes read fail but still sets gcount. For 5000 bytes the loop appends
  // 4096, then 904, then stops.
  while (file.read(chunk.data(), chunk.size()) || file.gcount() > 0) {
    text.append(chunk.data(), static_cast<std::size_t>(file.gcount()));
    if (text.size() > kMaxProcFileBytes) {
      return std::nullopt;
    }
  }
  return text;
}

template <typename T>
std::optional<T> parseNumber(std::string_view text) {
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be the number: an empty text, trailing characters or a value out of T's
  // range all give nothing.
  if (error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

// The innermost of a task's ids (the last of NSpid: the one its own pid namespace gives
// it, as its core does).
std::optional<std::int64_t> innermostId(const std::string& statusPath) {
  const auto text = readSmallFile(statusPath);
  if (!text) {
    return std::nullopt;
  }
  // The leading newline ties the match to the start of a line; the 7 skipped below is the length
  // of this whole pattern.
  const auto start = text->find("\nNSpid:");
  if (start == std::string::npos) {
    return std::nullopt;
  }
  std::string_view line = std::string_view(*text).substr(start + 7);
  line = line.substr(0, line.find('\n'));
  // Ids run from the outermost namespace inwards, so "4120 17" gives 17, and a task in a single
  // namespace gives its only id.
  const auto last = line.find_last_of(" \t");
  return parseNumber<std::int64_t>(last == std::string_view::npos ? line : line.substr(last + 1));
}

// When the process started, in seconds since the epoch: the boot time plus its start
// time in clock ticks (the 22nd field of its stat, counted after its parenthesised name).
std::optional<std::int64_t> startTime(pid_t pid) {
  const auto stat = readSmallFile(procPath(pid, "stat"));
  const auto system = readSmallFile("/proc/stat");
  const long ticks = ::sysconf(_SC_CLK_TCK);
  if (!stat || !system || ticks <= 0) {
    return std::nullopt;
  }
  // The name may itself contain spaces and parentheses, so fields are counted from the last ')'.
  const auto end = stat->rfind(')');
  if (end == std::string::npos) {
    return std::nullopt;
  }
  std::string_view rest = std::string_view(*stat).substr(end + 1);
  // After the name: state is field 3, start time field 22.
  std::optional<std::uint64_t> started;
  for (int field = 3; field <= 22 && !rest.empty(); ++field) {
    // When only spaces remain the search returns npos; min turns that into removing everything
    // left.
    rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
    const auto word = rest.substr(0, rest.find(' '));
    if (field == 22) {
      started = parseNumber<std::uint64_t>(word);
    }
    rest.remove_prefix(word.size());
  }
  const auto boot = system->find("\nbtime ");
  if (!started || boot == std::string::npos) {
    return std::nullopt;
  }
  std::string_view bootText = std::string_view(*system).substr(boot + 7);
  const auto booted = parseNumber<std::int64_t>(bootText.substr(0, bootText.find('\n')));
  if (!booted) {
    return std::nullopt;
  }
  // Division drops the fraction of a second: booted at 1700000000 with 12345 ticks at 100 a second
  // gives 1700000123.
  return *booted + static_cast<std::int64_t>(*started / static_cast<std::uint64_t>(ticks));
}

std::string withoutDeleted(std::string path) {
  if (path.ends_with(" (deleted)")) {
    path.erase(path.size() - 10);
  }
  return path;
}

// Each argument ends with a NUL, and empty ones are kept: "a", NUL, NUL, "b", NUL gives "a", ""
// and "b". A last argument without its NUL is taken up to the end of the text.
std::vector<std::string> argumentsOf(const std::string& text) {
  std::vector<std::string> arguments;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = std::min(text.find('\0', start), text.size());
    arguments.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return arguments;
}

}  // namespace

std::optional<HeldProcess> readHeldProcess(pid_t pid, const SpooledCore& core,
                                           std::int64_t dumpTime) {
  if (pid <= 0) {
    return std::nullopt;
  }
  const auto id = innermostId(procPath(pid, "status"));
  // A core that records no pid skips the comparison, leaving the start time and the executable or
  // name to decide.
  if (!id || (core.pid && *id != *core.pid)) {
    return std::nullopt;
  }
  const auto started = startTime(pid);
  // A process that started after the dump has merely been given the same pid again. One started in
  // the same second is accepted.
  if (!started || *started > dumpTime) {
    return std::nullopt;
  }
  HeldProcess held;
  held.executable = proc::executablePath(pid);
  if (core.executable) {
    if (held.executable != withoutDeleted(*core.executable)) {
      return std::nullopt;
    }
  } else {
    // Without a path in the core the short name decides; comm ends with a newline, which is cut
    // off before comparing.
    const auto name = readSmallFile(procPath(pid, "comm"));
    if (!name || name->substr(0, name->find('\n')) != core.processName) {
      return std::nullopt;
    }
  }
  if (const auto arguments = readSmallFile(procPath(pid, "cmdline"))) {
    held.commandLine = argumentsOf(*arguments);
  }
  for (const pid_t tid : proc::threadIds(pid)) {
    const auto inner = innermostId(procPath(pid, "task/" + std::to_string(tid) + "/status"));
    // Threads the core does not list are left out. Names are keyed by the inner id, not the tid
    // under /proc, so that they can be looked up by the core's ids.
    if (!inner ||
        std::find(core.threadIds.begin(), core.threadIds.end(), *inner) == core.threadIds.end()) {
      continue;
    }
    if (auto name = proc::threadName(pid, tid)) {
      held.threadNames[*inner] = std::move(*name);
    }
  }
  return held;
}

}  // namespace talvenor::live
