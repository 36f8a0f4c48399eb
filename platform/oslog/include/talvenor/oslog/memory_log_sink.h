#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "talvenor/oslog/logger.h"

namespace talvenor {

// A sink that keeps every message in memory, for tests. Both levels are enabled until told
// otherwise; it counts how often it was asked whether a level is enabled.
//
// Example:
//   auto sink = std::make_shared<MemoryLogSink>();
//   sink->setEnabled(LogLevel::Default, false);
//   Logger log("subsystem", "category", sink);
class MemoryLogSink : public LogSink {
 public:
  struct Entry {
    LogLevel level;
    std::string subsystem;
    std::string category;
    std::string message;
    LogFields fields{};

    friend bool operator==(const Entry&, const Entry&) = default;
  };

  void setEnabled(LogLevel level, bool enabled);

  bool isEnabled(LogLevel level) override;
  void write(LogLevel level, std::string_view subsystem, std::string_view category,
             std::string_view message, const LogFields& fields) override;

  std::vector<Entry> entries() const;
  // How many times `isEnabled` was asked.
  std::size_t enabledQueries() const;

 private:
  mutable std::mutex mutex_;
  bool defaultEnabled_ = true;
  bool errorEnabled_ = true;
  std::size_t enabledQueries_ = 0;
  std::vector<Entry> entries_;
};

}  // namespace talvenor
