/*
 * Writes each message as one line to standard error and then, if the journal's socket exists, to
 * the journal as structured fields. Level filtering happens only in `isEnabled`, which callers ask
 * first; `write` takes whatever it is given. One instance serves the whole process and keeps no
 * state of its own.
 */
#include <errno.h>
#include <strings.h>
#include <systemd/sd-journal.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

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

class SystemLogSink final : public LogSink {
 public:
  bool isEnabled(LogLevel level) override {
    const char* setting = std::getenv("TALVENOR_LOG_LEVEL");
    if (setting == nullptr) {
      return true;
    }
    // Case is ignored, so "NONE" works too.
    if (::strcasecmp(setting, "none") == 0) {
      return false;
    }
    if (::strcasecmp(setting, "error") == 0) {
      return level == LogLevel::Error;
    }
    return true;
  }

  void write(LogLevel level, std::string_view subsystem, std::string_view category,
             std::string_view message) override {
    const std::string identifier = program_invocation_short_name;
    std::string line = timestamp();
    line += ' ';
    line += identifier;
    line += '[' + std::to_string(::getpid()) + "] ";
    line += levelName(level);
    line += " [";
    line += subsystem;
    line += ':';
    line += category;
    line += "] ";
    line += message;
    line += '\n';
    writeToStandardError(line);

    // Checked for each message, so a journal that starts later is picked up.
    if (::access(journalSocket, F_OK) == 0) {
      // "%s" needs terminated strings, which a string_view does not promise.
      const std::string text(message);
      const std::string subsystemText(subsystem);
      const std::string categoryText(category);
      ::sd_journal_send("MESSAGE=%s", text.c_str(), "PRIORITY=%i", level == LogLevel::Error ? 3 : 5,
                        "SYSLOG_IDENTIFIER=%s", identifier.c_str(), "TALVENOR_SUBSYSTEM=%s",
                        subsystemText.c_str(), "TALVENOR_CATEGORY=%s", categoryText.c_str(),
                        nullptr);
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
