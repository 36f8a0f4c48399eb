#pragma once

#include <cstdarg>
#include <memory>
#include <string>
#include <string_view>

namespace talvenor {

enum class LogLevel { Default, Error };

// Where a logger's messages go.
class LogSink {
 public:
  virtual ~LogSink() = default;
  // Whether messages of the level are wanted at all; asked before a message is composed.
  virtual bool isEnabled(LogLevel level) = 0;
  virtual void write(LogLevel level, std::string_view subsystem, std::string_view category,
                     std::string_view message) = 0;
};

// The system's sink, shared by every logger made without one. It writes one line per message
// to standard error,
//   2026-12-16 02:04:49.123 talvenor[1234] Default [subsystem:category] message
// and, when a systemd journal is running, the message to the journal too (priority 5 for the
// default level, 3 for errors, with the fields TALVENOR_SUBSYSTEM and TALVENOR_CATEGORY).
//
// The environment variable TALVENOR_LOG_LEVEL, read at each check, narrows what it takes:
// "error" keeps only the error level, "none" silences it; unset or any other value keeps both.
std::shared_ptr<LogSink> systemLogSink();

// A handle on the log for one subsystem and category; cheap to copy.
//
// The format strings are those of the unified log, honoured as written: a conversion may carry
// an annotation in braces after the '%' ("%{public}s", "%{private}s", "%{public}llu"), and is
// otherwise an ordinary printf conversion. An argument annotated "private" or "sensitive" is
// shown as "<private>"; every other argument, annotated or not, is shown, text ("%s", "%c")
// with its control characters made visible (as terminalText does: a line feed becomes
// "<U+000A>"), so that no argument can start a line of its own. "%n" and conversions
// that are not understood end the formatting: the rest of the format is shown as written and
// takes no further arguments.
//
// Example:
//   Logger log("com.example.app", "extension");
//   if (log.isEnabled(LogLevel::Default)) {
//     log.log(LogLevel::Default, "Crash: %{public}s; %ld threads", name.c_str(), count);
//   }
class Logger {
 public:
  // A logger over the system's sink.
  Logger(std::string subsystem, std::string category);
  // A logger over the given sink; a null sink takes no messages.
  Logger(std::string subsystem, std::string category, std::shared_ptr<LogSink> sink);

  const std::string& subsystem() const { return subsystem_; }
  const std::string& category() const { return category_; }

  bool isEnabled(LogLevel level) const;

  // Composes and writes the message when the level is enabled; does nothing otherwise.
  void log(LogLevel level, const char* format, ...) const;

 private:
  std::string subsystem_;
  std::string category_;
  std::shared_ptr<LogSink> sink_;
};

// The text of a message as the logger composes it, under the rules described at `Logger`.
std::string formatLogMessage(const char* format, ...);
std::string formatLogMessageV(const char* format, va_list arguments);

}  // namespace talvenor
