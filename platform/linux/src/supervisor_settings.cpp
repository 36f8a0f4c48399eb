#include "supervisor_settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace talvenor::live {
namespace {

bool isOpen(int fd) {
  return fcntl(fd, F_GETFD) >= 0 || errno != EBADF;
}

}  // namespace

SupervisorSettings::SupervisorSettings() {
  // In order, so that each /dev/null opened takes the lowest free number: the closed one.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (isOpen(fd)) {
      continue;
    }
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0) {
      break;
    }
    if (null != fd) {
      close(null);
      break;
    }
    filled_[static_cast<std::size_t>(fd)] = true;
  }

  struct stat error {};
  if (!filled_[STDERR_FILENO] && fstat(STDERR_FILENO, &error) == 0 && S_ISFIFO(error.st_mode)) {
    // A second opening of the same pipe: its non-blocking flag is its own. (It fails when the
    // pipe has no reader left; writes then fail at once anyway.)
    const int own = open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (own >= 0) {
      programError_ = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
      if (programError_ >= 0 && dup2(own, STDERR_FILENO) < 0) {
        close(programError_);
        programError_ = -1;
      }
      close(own);
    }
  }

  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, &pipeAction_);
  sigaction(SIGXFSZ, &ignore, &fileSizeAction_);

  fileSizeKnown_ = getrlimit(RLIMIT_FSIZE, &fileSize_) == 0;
  if (fileSizeKnown_ && fileSize_.rlim_cur != fileSize_.rlim_max) {
    const rlimit raised{fileSize_.rlim_max, fileSize_.rlim_max};
    setrlimit(RLIMIT_FSIZE, &raised);
  }
}

SupervisorSettings::~SupervisorSettings() {
  restoreForProgram();
  if (programError_ >= 0) {
    close(programError_);
  }
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (filled_[static_cast<std::size_t>(fd)]) {
      close(fd);
    }
  }
}

void SupervisorSettings::restoreForProgram() const {
  sigaction(SIGPIPE, &pipeAction_, nullptr);
  sigaction(SIGXFSZ, &fileSizeAction_, nullptr);
  if (fileSizeKnown_) {
    setrlimit(RLIMIT_FSIZE, &fileSize_);
  }
  if (programError_ >= 0) {
    dup2(programError_, STDERR_FILENO);
  }
  // The descriptors opened on /dev/null close by themselves on exec.
}

}  // namespace talvenor::live
