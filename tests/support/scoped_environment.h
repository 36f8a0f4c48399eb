#pragma once

#include <stdlib.h>

#include <optional>
#include <string>
#include <utility>

namespace talvenor::test {

// Sets (or, given absent, unsets) one environment variable for the object's lifetime and
// restores its earlier value afterwards.
//
// Example:
//   ScopedEnvironment containers("TALVENOR_CONTAINERS", temporary.path().native());
class ScopedEnvironment {
 public:
  ScopedEnvironment(std::string name, const std::optional<std::string>& value)
      : name_(std::move(name)) {
    if (const char* previous = ::getenv(name_.c_str())) {
      previous_ = previous;
    }
    apply(value);
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
  ~ScopedEnvironment() { apply(previous_); }

 private:
  void apply(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

  std::string name_;
  std::optional<std::string> previous_;
};

}  // namespace talvenor::test
