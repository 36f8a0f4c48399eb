#include "talvenor/foundation/process.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <system_error>

extern char** environ;

namespace talvenor {

files::Result<int> runProcess(const std::vector<std::string>& arguments) {
  if (arguments.empty()) {
    return std::make_error_code(std::errc::invalid_argument);
  }
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  for (const std::string& argument : arguments) {
    // c_str() would cut the argument at the NUL and run something else.
    if (argument.find('\0') != std::string::npos) {
      return std::make_error_code(std::errc::invalid_argument);
    }
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  argv.push_back(nullptr);

  ::pid_t child = 0;
  if (const int error =
          ::posix_spawn(&child, argv.front(), nullptr, nullptr, argv.data(), environ)) {
    return std::error_code(error, std::system_category());
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) {
      return std::error_code(errno, std::system_category());
    }
  }
  if (WIFSIGNALED(status)) {
    return 128 + WTERMSIG(status);
  }
  return WEXITSTATUS(status);
}

std::optional<std::filesystem::path> currentExecutablePath() {
  std::error_code error;
  std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || executable.empty()) {
    return std::nullopt;
  }
  return executable;
}

}  // namespace talvenor
