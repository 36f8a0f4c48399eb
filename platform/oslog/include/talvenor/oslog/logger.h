#pragma once

#include <cstdarg>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace talvenor {

enum class LogLevel { Default, Error };

// Fields a structured log keeps beside a message, NAME and value each (journal field names:
// upper case, digits and '_'); a sink that keeps no fields drops them.
using LogFields = std::vector<std::pair<std::string, std::string>>;

// Where a logger's messages go. A message is the text as composed, with whatever its
// arguments held: a sink that shows it on a terminal makes it safe there.
class LogSink {
 public:
  virtual ~LogSink() = default;
  // Whether messages of the level are wanted at all; asked before a message is composed.
  virtual bool isEnabled(LogLevel level) = 0;
  virtual void write(LogLevel level, std::string_view subsystem, std::string_view category,
                     std::string_view message, const LogFields& fields) = 0;
};

// The system's sink, shared by every logger made without one. When a systemd journal is
// running it sends each message there as it is (priority 5 for the default level, 3 for
// errors, with the fields TALVENOR_SUBSYSTEM and TALVENOR_CATEGORY and the message's own).
// On standard error it writes one line per message,
//   2026-12-16 02:04:49.123 talvenor[1234] Default [subsystem:category] message
// with the message's control characters shown as terminalText shows them (a tab kept), so
// that no text in it can forge a line or drive the terminal.
//
// The environment variable TALVENOR_LOG_LEVEL, read at each check, says what is logged:
//   unset      every message to the journal; errors alone to standard error
//   "default"  every message to both
//   "error"    errors alone, to both
//   "none"     nothing
// (any other value counts as unset; the names are taken in any case).
std::shared_ptr<LogSink> systemLogSink();

// A handle on the log for one subsystem and category; cheap to copy.
//
// The format strings are those of the unified log, honoured as written: a conversion may carry
// an annotation in braces after the '%' ("%{public}s", "%{private}s", "%{public}llu"), and is
// otherwise an ordinary printf conversion. An argument annotated "private" or "sensitive" is
// shown as "<private>"; every other argument, annotated or not, is shown as it is (a sink
// that shows messages on a terminal shows their control characters there rather than obeying
// them). "%n" and conversions that are not understood end the formatting: the rest of the
// format is shown as written and takes no further arguments.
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
  // The same, with fields a structured sink keeps beside the message.
  void logWithFields(LogLevel level, const LogFields& fields, const char* format, ...) const;

 private:
  void logV(LogLevel level, const LogFields& fields, const char* format, va_list arguments) const;

  std::string subsystem_;
  std::string category_;
  std::shared_ptr<LogSink> sink_;
};

// The text of a message as the logger composes it, under the rules described at `Logger`.
std::string formatLogMessage(const char* format, ...);
std::string formatLogMessageV(const char* format, va_list arguments);

}  // namespace talvenor
