#include "talvenor/foundation/process.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>
#include <utility>

extern char** environ;

namespace talvenor {
namespace {

std::error_code errorFrom(int number) {
  return {number, std::system_category()};
}

// Closes a descriptor when it goes out of scope, unless released first.
class ScopedDescriptor {
 public:
  explicit ScopedDescriptor(int fd) : fd_(fd) {}
  ScopedDescriptor(const ScopedDescriptor&) = delete;
  ScopedDescriptor& operator=(const ScopedDescriptor&) = delete;
  ~ScopedDescriptor() { reset(); }

  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }

 private:
  int fd_;
};

// The arguments as exec takes them, ending with a null pointer; absent for none, or for one
// that holds a NUL character (c_str() would cut it there and run something else).
std::optional<std::vector<char*>> argumentVector(const std::vector<std::string>& arguments) {
  if (arguments.empty()) {
    return std::nullopt;
  }
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  for (const std::string& argument : arguments) {
    if (argument.find('\0') != std::string::npos) {
      return std::nullopt;
    }
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  argv.push_back(nullptr);
  return argv;
}

// Starts the program with the given file actions (none when null); its process id, or the
// error that kept it from starting.
files::Result<::pid_t> spawn(const std::vector<std::string>& arguments,
                             const ::posix_spawn_file_actions_t* actions) {
  auto argv = argumentVector(arguments);
  if (!argv) {
    return std::make_error_code(std::errc::invalid_argument);
  }

  ::pid_t child = 0;
  if (const int error =
          ::posix_spawn(&child, argv->front(), actions, nullptr, argv->data(), environ)) {
    return errorFrom(error);
  }
  return child;
}

files::Result<int> waitFor(::pid_t child) {
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) {
      return errorFrom(errno);
    }
  }
  if (WIFSIGNALED(status)) {
    return 128 + WTERMSIG(status);
  }
  return WEXITSTATUS(status);
}

}  // namespace

files::Result<int> runProcess(const std::vector<std::string>& arguments) {
  auto child = spawn(arguments, nullptr);
  if (!child) {
    return child.error();
  }
  return waitFor(child.value());
}

files::Result<ProcessOutput> runProcessReadingOutput(const std::vector<std::string>& arguments,
                                                     std::size_t maximumOutput) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    return errorFrom(errno);
  }
  ScopedDescriptor reading(ends[0]);
  ScopedDescriptor writing(ends[1]);
  ::posix_spawn_file_actions_t actions;
  if (const int error = ::posix_spawn_file_actions_init(&actions)) {
    return errorFrom(error);
  }
  // dup2 leaves the child's standard output open across exec; both ends of the pipe are
  // closed on exec.
  files::Result<::pid_t> child = errorFrom(EINVAL);
  if (const int error =
          ::posix_spawn_file_actions_adddup2(&actions, writing.get(), STDOUT_FILENO)) {
    child = errorFrom(error);
  } else {
    child = spawn(arguments, &actions);
  }
  ::posix_spawn_file_actions_destroy(&actions);
  if (!child) {
    return child.error();
  }
  // Only the child may hold the writing end, so that the pipe ends when the child does.
  writing.reset();

  ProcessOutput result;
  std::error_code readError;
  char buffer[4096];
  for (;;) {
    const ssize_t count = ::read(reading.get(), buffer, sizeof buffer);
    if (count < 0) {
      if (errno == EINTR) {
        continue;
      }
      readError = errorFrom(errno);
      break;
    }
    if (count == 0) {
      break;
    }
    // Past the limit the output is read and dropped, so that the child never waits on a
    // full pipe.
    const auto room = maximumOutput - result.output.size();
    result.output.append(buffer, std::min(room, static_cast<std::size_t>(count)));
    result.truncated = result.truncated || static_cast<std::size_t>(count) > room;
  }
  reading.reset();
  auto status = waitFor(child.value());
  if (!status) {
    return status.error();
  }
  if (readError) {
    return readError;
  }
  result.status = status.value();
  return result;
}

std::optional<std::filesystem::path> currentExecutablePath() {
  std::error_code error;
  std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || executable.empty()) {
    return std::nullopt;
  }
  return executable;
}

std::error_code startDetached(const std::vector<std::string>& arguments) {
  // Made before fork: between fork and exec only async-signal-safe calls are made.
  auto argv = argumentVector(arguments);
  if (!argv) {
    return std::make_error_code(std::errc::invalid_argument);
  }
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    return errorFrom(errno);
  }
  const ::pid_t middle = ::fork();
  if (middle < 0) {
    const int error = errno;
    ::close(ends[0]);
    ::close(ends[1]);
    return errorFrom(error);
  }
  if (middle == 0) {
    // The middle process only starts the detached one and ends, so that it is reparented
    // at once; an exec that fails is told through the pipe (which exec closes).
    ::setsid();
    if (::fork() == 0) {
      // Above the standard streams, whichever of them this process had closed.
      const int report = ::fcntl(ends[1], F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
      sigset_t none;
      ::sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
      if (null >= 0) {
        ::dup2(null, STDIN_FILENO);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
      }
      // Everything else this process held is closed; the pipe's end goes at exec.
      if (report > STDERR_FILENO + 1) {
        ::close_range(STDERR_FILENO + 1, static_cast<unsigned>(report - 1), 0);
      }
      ::close_range(static_cast<unsigned>(report + 1), ~0u, 0);
      ::execve(argv->front(), argv->data(), environ);
      const int error = errno;
      [[maybe_unused]] const ssize_t told = ::write(report, &error, sizeof error);
      ::_exit(127);
    }
    ::_exit(0);
  }
  ::close(ends[1]);
  static_cast<void>(waitFor(middle));
  int error = 0;
  ssize_t got = 0;
  do {
    got = ::read(ends[0], &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  ::close(ends[0]);
  return got == static_cast<ssize_t>(sizeof error) ? errorFrom(error) : std::error_code();
}

}  // namespace talvenor
