#pragma once

// Running the project's programs from end-to-end tests: shell quoting, reading what they
// wrote, and their exit status.

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace talvenor::test {

inline std::string shellQuote(const std::string& text) {
  std::string quoted = "'";
  for (const char c : text) {
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return quoted + "'";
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

}  // namespace talvenor::test
