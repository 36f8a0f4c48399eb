#include <errno.h>
#include <strings.h>
#include <systemd/sd-journal.h>
#include <time.h>
#include <unistd.h>

#include <sys/uio.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "talvenor/foundation/terminal_text.h"
#include "talvenor/oslog/logger.h"

namespace talvenor {
namespace {

constexpr const char* journalSocket = "/run/systemd/journal/socket";

std::string_view levelName(LogLevel level) {
  return level == LogLevel::Error ? "Error" : "Default";
}

// "2026-12-16 02:04:49.123", local time.
std::string timestamp() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  // localtime_r fills a caller's buffer, so threads logging at once do not share one. On failure
  // the fallback keeps the same layout.
  if (::localtime_r(&now.tv_sec, &local) == nullptr) {
    return "0000-00-00 00:00:00.000";
  }
  char seconds[32];
  const std::size_t size = std::strftime(seconds, sizeof seconds, "%Y-%m-%d %H:%M:%S", &local);
  char milliseconds[24];
  // Integer division truncates, so 999,999,999 ns gives ".999" and never a fourth digit.
  std::snprintf(milliseconds, sizeof milliseconds, ".%03ld", now.tv_nsec / 1'000'000);
  return std::string(seconds, size) + milliseconds;
}

// One write for the whole line, so that lines of concurrent writers do not interleave.
void writeToStandardError(const std::string& line) {
  std::size_t written = 0;
  while (written < line.size()) {
    const ssize_t got = ::write(STDERR_FILENO, line.data() + written, line.size() - written);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      return;
    }
    // After a short write the loop goes on with the rest; an error other than an interruption
    // drops what remains.
    written += static_cast<std::size_t>(got);
  }
}

// What TALVENOR_LOG_LEVEL asks for: which levels go to the journal and to standard error.
struct Wanted {
  bool journalDefault = true;
  bool journalError = true;
  bool terminalDefault = false;
  bool terminalError = true;

  bool journal(LogLevel level) const {
    return level == LogLevel::Error ? journalError : journalDefault;
  }
  bool terminal(LogLevel level) const {
    return level == LogLevel::Error ? terminalError : terminalDefault;
  }
};

Wanted wanted() {
  const char* setting = std::getenv("TALVENOR_LOG_LEVEL");
  if (setting == nullptr) {
    return {};
  }
  if (::strcasecmp(setting, "none") == 0) {
    return {false, false, false, false};
  }
  if (::strcasecmp(setting, "error") == 0) {
    return {false, true, false, true};
  }
  if (::strcasecmp(setting, "default") == 0) {
    return {true, true, true, true};
  }
  return {};
}

bool journalRuns() {
  return ::access(journalSocket, F_OK) == 0;
}

// The message as a line of standard error shows it: control characters shown, not obeyed,
// a tab kept as it is.
std::string terminalLine(std::string_view message) {
  std::string line;
  for (std::size_t start = 0; start <= message.size();) {
    const std::size_t tab = std::min(message.find('\t', start), message.size());
    line += terminalText(message.substr(start, tab - start));
    if (tab < message.size()) {
      line += '\t';
    }
    start = tab + 1;
  }
  return line;
}

void sendToJournal(LogLevel level, std::string_view subsystem, std::string_view category,
                   std::string_view message, const LogFields& fields) {
  std::vector<std::string> entries = {
      "MESSAGE=" + std::string(message),
      "PRIORITY=" + std::to_string(level == LogLevel::Error ? 3 : 5),
      "SYSLOG_IDENTIFIER=" + std::string(program_invocation_short_name),
      "TALVENOR_SUBSYSTEM=" + std::string(subsystem),
      "TALVENOR_CATEGORY=" + std::string(category),
  };
  for (const auto& [name, value] : fields) {
    entries.push_back(name + "=" + value);
  }
  std::vector<iovec> parts;
  parts.reserve(entries.size());
  for (std::string& entry : entries) {
    parts.push_back({entry.data(), entry.size()});
  }
  ::sd_journal_sendv(parts.data(), static_cast<int>(parts.size()));
}

class SystemLogSink final : public LogSink {
 public:
  bool isEnabled(LogLevel level) override {
    const Wanted want = wanted();
    return want.terminal(level) || (want.journal(level) && journalRuns());
  }

  void write(LogLevel level, std::string_view subsystem, std::string_view category,
             std::string_view message, const LogFields& fields) override {
    const Wanted want = wanted();
    if (want.terminal(level)) {
      std::string line = timestamp();
      line += ' ';
      line += program_invocation_short_name;
      line += '[' + std::to_string(::getpid()) + "] ";
      line += levelName(level);
      line += " [";
      line += terminalText(subsystem);
      line += ':';
      line += terminalText(category);
      line += "] ";
      line += terminalLine(message);
      line += '\n';
      writeToStandardError(line);
    }
    // No check that a journal runs: where none does, the send fails at the cost of the check.
    if (want.journal(level)) {
      sendToJournal(level, subsystem, category, message, fields);
    }
  }
};

}  // namespace

std::shared_ptr<LogSink> systemLogSink() {
  // Initialised once, on the first call, even if threads race. Loggers hold their own shared
  // references, so the sink lasts as long as any of them.
  static const std::shared_ptr<LogSink> sink = std::make_shared<SystemLogSink>();
  return sink;
}

}  // namespace talvenor
