#pragma once

// Real core files of programs, made at test time: the kernel writes one when a program
// dies of a signal with RLIMIT_CORE raised, where /proc/sys/kernel/core_pattern says.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>

#include "program_runner.h"

namespace talvenor::test {

// The file name cores get in the crashed process's folder, from core_pattern; absent
// (with the reason in `why`) when the kernel writes them anywhere else or pipes them to a
// program, which these tests cannot follow.
inline std::optional<std::string> coreFileName(std::string& why) {
  std::ifstream file("/proc/sys/kernel/core_pattern");
  std::string pattern;
  if (!std::getline(file, pattern) || pattern.empty()) {
    why = "/proc/sys/kernel/core_pattern cannot be read";
    return std::nullopt;
  }
  if (pattern.front() == '|' || pattern.find('/') != std::string::npos ||
      pattern.find('%') != std::string::npos) {
    why = "core_pattern is \"" + pattern +
          "\": cores do not go to a plain file in the crashed program's folder";
    return std::nullopt;
  }
  return pattern;
}

// Runs the shell command line in `folder` with RLIMIT_CORE unlimited and, when given, the
// coredump filter (hexadecimal, as /proc/self/coredump_filter takes it), and returns the
// core the kernel left there; absent with the reason in `why` otherwise. `status` gets the
// shell's exit status.
inline std::optional<std::filesystem::path> runForCore(const std::string& command,
                                                       const std::filesystem::path& folder,
                                                       std::string& why, int* status = nullptr,
                                                       const std::string& filter = "") {
  const auto name = coreFileName(why);
  if (!name) {
    return std::nullopt;
  }
  std::string script = "cd " + shellQuote(folder.native()) + " && ulimit -c unlimited && ";
  if (!filter.empty()) {
    script += "echo " + filter + " > /proc/self/coredump_filter && ";
  }
  const Outcome outcome = runProgram({"sh", "-c", script + command}, folder);
  if (status != nullptr) {
    *status = outcome.status;
  }
  // With core_uses_pid the kernel adds ".PID".
  std::error_code error;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    const std::string file = it->path().filename();
    if (file == *name || file.starts_with(*name + ".")) {
      return it->path();
    }
  }
  why = "no core was written (" + command + " exited " + std::to_string(outcome.status) +
        "; a hard RLIMIT_CORE of 0, or a file system that refuses it?)\n" + outcome.err;
  return std::nullopt;
}

}  // namespace talvenor::test
