#pragma once

// Other users on this machine, for the tests of what one user can and cannot do to another
// through the reporter: throwaway accounts made and removed by a test run as root, and
// programs run as one of them with an environment and a umask of the test's choosing.

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "program_runner.h"

namespace talvenor::test {

inline bool runningAsRoot() {
  return ::geteuid() == 0;
}

// A user account of its own, with a group of the same name and a home folder under
// `parent` (which other users must be able to enter), made by useradd and removed again,
// home and all, with the object.
class ThrowawayUser {
 public:
  // Absent, with the reason in `why`, when the account cannot be made.
  static std::optional<ThrowawayUser> make(const std::filesystem::path& parent, std::string& why) {
    std::random_device random;
    const std::string name = "tvtest" + std::to_string(random() % 100000000u);
    const std::filesystem::path home = parent / name;
    const std::string command = "useradd --no-create-home --user-group --no-log-init --home-dir " +
                                shellQuote(home.native()) + " --shell /bin/sh " + name +
                                " >/dev/null 2>&1";
    if (std::system(("PATH=\"$PATH:/usr/sbin:/sbin\" " + command).c_str()) != 0) {
      why = "useradd could not make a user (it needs root and the passwd package)";
      return std::nullopt;
    }
    ThrowawayUser user(name, home);
    const passwd* entry = ::getpwnam(name.c_str());
    std::error_code error;
    if (entry == nullptr || !std::filesystem::create_directory(home, error) ||
        ::chown(home.c_str(), entry->pw_uid, entry->pw_gid) != 0 || ::chmod(home.c_str(), 0755)) {
      why = "the new user " + name + " has no home folder";
      return std::nullopt;
    }
    user.uid_ = entry->pw_uid;
    user.gid_ = entry->pw_gid;
    return user;
  }

  ThrowawayUser(ThrowawayUser&& other) noexcept
      : name_(std::move(other.name_)),
        home_(std::move(other.home_)),
        uid_(other.uid_),
        gid_(other.gid_) {
    other.name_.clear();
  }
  ThrowawayUser& operator=(ThrowawayUser&&) = delete;
  ThrowawayUser(const ThrowawayUser&) = delete;
  ThrowawayUser& operator=(const ThrowawayUser&) = delete;
  ~ThrowawayUser() {
    if (name_.empty()) {
      return;
    }
    // Whatever of the user's still runs would keep userdel from removing the account.
    std::system(("pkill -KILL -u " + name_ + " >/dev/null 2>&1").c_str());
    std::system(("PATH=\"$PATH:/usr/sbin:/sbin\" userdel " + name_ + " >/dev/null 2>&1").c_str());
    std::error_code ignored;
    std::filesystem::remove_all(home_, ignored);
  }

  const std::string& name() const { return name_; }
  const std::filesystem::path& home() const { return home_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }

 private:
  ThrowawayUser(std::string name, std::filesystem::path home)
      : name_(std::move(name)), home_(std::move(home)) {}

  std::string name_;
  std::filesystem::path home_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

// Becomes the user for good, without supplementary groups: false when it cannot.
inline bool becomeUser(uid_t uid, gid_t gid) {
  return ::setgroups(0, nullptr) == 0 && ::setresgid(gid, gid, gid) == 0 &&
         ::setresuid(uid, uid, uid) == 0;
}

// How runAs runs a program: as whom (root when absent), with exactly `environment`
// (NAME=VALUE entries), under `umask`, from the folder `directory`.
struct RunAs {
  std::optional<uid_t> uid;
  gid_t gid = 0;
  std::vector<std::string> environment;
  mode_t umask = 022;
  std::filesystem::path directory = "/";
};

// Runs `arguments` (the program by its full path) as `how` says, its streams collected
// through files in `scratch`, and returns its status: its exit code, or 128 + the signal
// that ended it.
inline Outcome runAs(const RunAs& how, const std::vector<std::string>& arguments,
                     const std::filesystem::path& scratch) {
  const std::filesystem::path out = scratch / "stdout";
  const std::filesystem::path err = scratch / "stderr";
  std::vector<char*> argv;
  for (const std::string& argument : arguments) {
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  argv.push_back(nullptr);
  std::vector<char*> environment;
  for (const std::string& entry : how.environment) {
    environment.push_back(const_cast<char*>(entry.c_str()));
  }
  environment.push_back(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    const int outFd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int errFd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (outFd < 0 || errFd < 0 || ::dup2(outFd, STDOUT_FILENO) < 0 ||
        ::dup2(errFd, STDERR_FILENO) < 0) {
      ::_exit(126);
    }
    ::umask(how.umask);
    if ((how.uid && !becomeUser(*how.uid, how.gid)) || ::chdir(how.directory.c_str()) != 0) {
      ::_exit(126);
    }
    ::execve(argv[0], argv.data(), environment.data());
    ::_exit(127);
  }
  Outcome result;
  int status = 0;
  while (child > 0 && ::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.out = readText(out);
  result.err = readText(err);
  return result;
}

// Every file and folder under `folder`, the folder itself first, without following links.
inline std::vector<std::filesystem::path> treeOf(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> found;
  std::error_code error;
  if (!std::filesystem::exists(std::filesystem::symlink_status(folder, error))) {
    return found;
  }
  found.push_back(folder);
  for (std::filesystem::recursive_directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    found.push_back(it->path());
  }
  return found;
}

// The permission bits of a file or folder, without following a link.
inline mode_t modeOf(const std::filesystem::path& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

}  // namespace talvenor::test
