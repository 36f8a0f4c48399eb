#pragma once

// Running the project's programs from end-to-end tests: shell quoting, reading what they
// wrote, and their exit status.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace talvenor::test {

inline std::string shellQuote(const std::string& text) {
  std::string quoted = "'";
  for (const char c : text) {
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return quoted + "'";
}

// Each path quoted, each after a space.
inline std::string shellQuoted(const std::vector<std::filesystem::path>& paths) {
  std::string quoted;
  for (const std::filesystem::path& path : paths) {
    quoted += " " + shellQuote(path.native());
  }
  return quoted;
}

inline std::string readText(const std::filesystem::path& path) {
  std::ifstream input(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(input), std::istreambuf_iterator<char>()};
}

inline void writeText(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs a program with the test's environment, its streams collected through files in
// `scratch`.
inline Outcome runProgram(const std::vector<std::string>& arguments,
                          const std::filesystem::path& scratch) {
  std::string command;
  for (const std::string& argument : arguments) {
    command += shellQuote(argument) + " ";
  }
  const std::filesystem::path out = scratch / "stdout";
  const std::filesystem::path err = scratch / "stderr";
  command += ">" + shellQuote(out.native()) + " 2>" + shellQuote(err.native());
  const int raw = std::system(command.c_str());
  Outcome result;
  result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  result.out = readText(out);
  result.err = readText(err);
  return result;
}

// Builds `program` unless one newer than every file of `sources` exists. `compile` gives
// the shell command that writes the program to the path it is handed. Concurrent test
// processes build one at a time, under a lock beside the program, and the first one's
// program stays: a build never replaces a program another test is running, whose mapped
// file would then be gone. Returns an error text, empty on success.
inline std::string buildProgramOnce(
    const std::filesystem::path& program, const std::vector<std::filesystem::path>& sources,
    const std::function<std::string(const std::string& output)>& compile) {
  const std::string lockPath = program.native() + ".lock";
  const int lock = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0 || ::flock(lock, LOCK_EX) != 0) {
    if (lock >= 0) {
      ::close(lock);
    }
    return "could not lock " + lockPath;
  }
  std::error_code error;
  const auto built = std::filesystem::last_write_time(program, error);
  bool upToDate = !error;
  for (const std::filesystem::path& source : sources) {
    upToDate = upToDate && built >= std::filesystem::last_write_time(source, error) && !error;
  }
  std::string result;
  if (!upToDate) {
    const std::string partial = program.native() + "." + std::to_string(::getpid());
    if (std::system(compile(partial).c_str()) != 0) {
      std::filesystem::remove(partial, error);
      result = "could not compile " + sources.front().native();
    } else {
      std::filesystem::rename(partial, program, error);
      result = error ? "could not place " + program.native() + ": " + error.message() : "";
    }
  }
  ::close(lock);  // and with it the lock
  return result;
}

// The number of the first line of `file` that holds `text`, counting from 1.
inline std::optional<std::int64_t> lineOf(const std::filesystem::path& file,
                                          const std::string& text) {
  std::ifstream in(file);
  std::string line;
  for (std::int64_t number = 1; std::getline(in, line); ++number) {
    if (line.find(text) != std::string::npos) {
      return number;
    }
  }
  return std::nullopt;
}

}  // namespace talvenor::test
