#include "talvenor/oslog/memory_log_sink.h"

namespace talvenor {

void MemoryLogSink::setEnabled(LogLevel level, bool enabled) {
  const std::lock_guard lock(mutex_);
  (level == LogLevel::Error ? errorEnabled_ : defaultEnabled_) = enabled;
}

bool MemoryLogSink::isEnabled(LogLevel level) {
  const std::lock_guard lock(mutex_);
  ++enabledQueries_;
  return level == LogLevel::Error ? errorEnabled_ : defaultEnabled_;
}

void MemoryLogSink::write(LogLevel level, std::string_view subsystem, std::string_view category,
                          std::string_view message, const LogFields& fields) {
  const std::lock_guard lock(mutex_);
  entries_.push_back(
      Entry{level, std::string(subsystem), std::string(category), std::string(message), fields});
}

std::vector<MemoryLogSink::Entry> MemoryLogSink::entries() const {
  const std::lock_guard lock(mutex_);
  return entries_;
}

std::size_t MemoryLogSink::enabledQueries() const {
  const std::lock_guard lock(mutex_);
  return enabledQueries_;
}

}  // namespace talvenor
