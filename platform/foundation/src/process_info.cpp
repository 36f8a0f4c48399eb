/*
 * Builds a one-line description of the running system from the distribution's os-release file and
 * the kernel's uname data. Each half is looked up separately and may be absent, so the result is
 * both joined by "; ", whichever one was found, or "unknown". Nothing is cached, so each call
 * reads the file again.
 */
#include "talvenor/foundation/process_info.h"

#include <sys/utsname.h>

#include <fstream>
#include <map>
#include <optional>
#include <string_view>

namespace talvenor {
namespace {

// One value of an os-release assignment, with its shell-style quoting removed.
std::string unquote(std::string_view value) {
  // The size check keeps a lone quote character from counting as both its opening and closing
  // quote.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    const char quote = value.front();
    value = value.substr(1, value.size() - 2);
    if (quote == '\'') {
      return std::string(value);
    }
    std::string text;
    for (std::size_t i = 0; i < value.size(); ++i) {
      // A backslash yields the character after it, so a\"b becomes a"b; one at the very end is
      // kept as it is.
      if (value[i] == '\\' && i + 1 < value.size()) {
        ++i;
      }
      text.push_back(value[i]);
    }
    return text;
  }
  return std::string(value);
}

// The distribution's name, as os-release(5) describes the file and where it lies.
std::optional<std::string> distributionName() {
  // The second path is tried only when the first cannot be opened, not when the first lacks a
  // name.
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream file(path);
    if (!file) {
      continue;
    }
    std::map<std::string, std::string, std::less<>> fields;
    std::string line;
    while (std::getline(file, line)) {
      const std::size_t equals = line.find('=');
      if (line.empty() || line.front() == '#' || equals == std::string::npos) {
        continue;
      }
      // A key assigned twice keeps its last value.
      fields[line.substr(0, equals)] = unquote(std::string_view(line).substr(equals + 1));
    }
    if (const auto pretty = fields.find("PRETTY_NAME");
        pretty != fields.end() && !pretty->second.empty()) {
      return pretty->second;
    }
    const auto name = fields.find("NAME");
    if (name == fields.end() || name->second.empty()) {
      return std::nullopt;
    }
    const auto version = fields.find("VERSION");
    if (version == fields.end() || version->second.empty()) {
      return name->second;
    }
    return name->second + " " + version->second;
  }
  return std::nullopt;
}

std::optional<std::string> kernelVersion() {
  struct utsname names {};
  if (::uname(&names) != 0) {
    return std::nullopt;
  }
  return std::string(names.sysname) + " " + names.release + " " + names.machine;
}

}  // namespace

std::string operatingSystemVersionString() {
  const std::optional<std::string> distribution = distributionName();
  const std::optional<std::string> kernel = kernelVersion();
  if (distribution && kernel) {
    return *distribution + "; " + *kernel;
  }
  if (distribution) {
    return *distribution;
  }
  return kernel.value_or("unknown");
}

}  // namespace talvenor
