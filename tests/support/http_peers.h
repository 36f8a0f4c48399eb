#pragma once

// The submission tests' peers on loopback, each in a process of its own: the minidump
// receiver (tests/support/minidump_receiver.py, on werkzeug's multipart parser) and the
// journal's own remote listener, systemd-journal-remote, whose journal is read back with
// journalctl. A peer that cannot run says why in unavailable(), for the test to skip.
//
// Example:
//   MinidumpReceiver receiver(temporary.path());
//   if (!receiver.unavailable().empty()) GTEST_SKIP() << receiver.unavailable();
//   receiver.setMode("429 30");

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "program_runner.h"
#include "project_paths.h"

extern char** environ;

namespace talvenor::test {

// A child process, killed and reaped when the object goes away.
class PeerProcess {
 public:
  PeerProcess() = default;
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;
  ~PeerProcess() { stop(SIGKILL); }

  // Starts `arguments` with `stdoutFd` (or, given -1, /dev/null) as its standard output,
  // `stderrPath` as its standard error and `inherited`, when given, as its descriptor 3.
  // False when it could not be started.
  bool start(const std::vector<std::string>& arguments, int stdoutFd,
             const std::filesystem::path& stderrPath, int inherited = -1) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdoutFd >= 0) {
      posix_spawn_file_actions_adddup2(&actions, stdoutFd, STDOUT_FILENO);
    } else {
      posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderrPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (inherited >= 0) {
      posix_spawn_file_actions_adddup2(&actions, inherited, 3);
    }
    std::vector<char*> argv;
    for (const std::string& argument : arguments) {
      argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    const int result = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (result != 0) {
      pid_ = -1;
    }
    return result == 0;
  }

  // Whether it has not ended yet.
  bool running() {
    if (pid_ <= 0) {
      return false;
    }
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    return true;
  }

  // Ends it with `signal` and waits for it.
  void stop(int signal = SIGTERM) {
    if (pid_ > 0) {
      ::kill(pid_, signal);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
};

// A loopback TCP socket, listening on a port the kernel chose; -1 when there is none.
inline int listeningSocket(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd >= 0) {
      ::close(fd);
    }
    return -1;
  }
  port = ntohs(address.sin_port);
  return fd;
}

// A loopback port nothing listens on: one the kernel handed out and that was closed again.
inline std::uint16_t closedPort() {
  std::uint16_t port = 0;
  const int fd = listeningSocket(port);
  if (fd >= 0) {
    ::close(fd);
  }
  return port;
}

// The minidump receiver, storing what it accepts in FOLDER/store/NNN and answering as
// setMode last said (see the script for the modes). Given a port, it listens on that one (a
// server that was down and comes back where it was).
class MinidumpReceiver {
 public:
  explicit MinidumpReceiver(const std::filesystem::path& folder, std::uint16_t port = 0)
      : store_(folder / "store"), control_(folder / "control"), log_(folder / "receiver.log") {
    std::filesystem::create_directories(store_);
    const std::filesystem::path script = kSourceDir / "tests" / "support" / "minidump_receiver.py";
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
      unavailable_ = "no pipe for the minidump receiver";
      return;
    }
    const bool started =
        process_.start({"/usr/bin/python3", script.native(), "--store", store_.native(),
                        "--control", control_.native(), "--port", std::to_string(port)},
                       out[1], log_);
    ::close(out[1]);
    std::string line;
    if (started) {
      // The port comes as the first line; a receiver that cannot start says why on its
      // standard error and closes its output.
      pollfd wait{out[0], POLLIN, 0};
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      char c = 0;
      while (std::chrono::steady_clock::now() < deadline && ::poll(&wait, 1, 1000) >= 0) {
        if ((wait.revents & (POLLIN | POLLHUP)) == 0) {
          continue;
        }
        if (::read(out[0], &c, 1) != 1 || c == '\n') {
          break;
        }
        line += c;
      }
    }
    ::close(out[0]);
    if (!started || line.empty() || line.find_first_not_of("0123456789") != std::string::npos) {
      unavailable_ =
          "the minidump receiver (python3 with werkzeug) did not start: " + readText(log_);
      process_.stop(SIGKILL);
      return;
    }
    port_ = static_cast<std::uint16_t>(std::stoul(line));
  }

  // Empty when it runs; otherwise why not.
  const std::string& unavailable() const { return unavailable_; }
  std::uint16_t port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/upload"; }

  // How the next requests are answered: "ok", "500", "429 N", "ratelimit SPEC", "400",
  // "hang" or "reset". Written whole before it is renamed into place, so a request never
  // reads half of it.
  void setMode(const std::string& mode) const {
    const std::filesystem::path partial = control_.native() + ".partial";
    writeText(partial, mode + "\n");
    std::filesystem::rename(partial, control_);
  }

  // The folders of the uploads it accepted, in the order they came.
  std::vector<std::filesystem::path> uploads() const {
    std::vector<std::filesystem::path> folders;
    for (const auto& entry : std::filesystem::directory_iterator(store_)) {
      // An upload being stored is hidden until it is whole.
      if (!entry.path().filename().native().starts_with(".")) {
        folders.push_back(entry.path());
      }
    }
    std::sort(folders.begin(), folders.end());
    return folders;
  }

  std::string log() const { return readText(log_); }

 private:
  std::filesystem::path store_;
  std::filesystem::path control_;
  std::filesystem::path log_;
  PeerProcess process_;
  std::uint16_t port_ = 0;
  std::string unavailable_;
};

using JournalEntry = std::map<std::string, std::string>;

// The entries of a journal export stream: NAME=value lines, or NAME, a line feed, a 64-bit
// little-endian length, the value and a line feed; an empty line ends each entry.
inline std::vector<JournalEntry> parseJournalExport(const std::string& stream) {
  std::vector<JournalEntry> entries;
  JournalEntry entry;
  std::size_t at = 0;
  while (at < stream.size()) {
    const std::size_t end = stream.find('\n', at);
    if (end == std::string::npos) {
      break;
    }
    const std::string line = stream.substr(at, end - at);
    at = end + 1;
    if (line.empty()) {
      entries.push_back(std::move(entry));
      entry.clear();
      continue;
    }
    const std::size_t equals = line.find('=');
    if (equals != std::string::npos) {
      entry[line.substr(0, equals)] = line.substr(equals + 1);
      continue;
    }
    if (stream.size() - at < 8) {
      break;
    }
    std::uint64_t length = 0;
    for (std::size_t i = 8; i-- > 0;) {
      length = length << 8 | static_cast<unsigned char>(stream[at + i]);
    }
    at += 8;
    if (stream.size() - at < length + 1) {
      break;
    }
    entry[line] = stream.substr(at, length);
    at += length + 1;
  }
  return entries;
}

// systemd-journal-remote listening for HTTP on a loopback port, writing what it is sent to
// FOLDER/remote.journal. It is handed its listening socket (as descriptor 3, by the
// $LISTEN_FDS protocol), so the port is the kernel's choice and taken before it starts.
class JournalRemote {
 public:
  static constexpr const char* kProgram = "/lib/systemd/systemd-journal-remote";

  explicit JournalRemote(const std::filesystem::path& folder)
      : folder_(folder), journal_(folder / "remote.journal"), log_(folder / "journal-remote.log") {
    if (::access(kProgram, X_OK) != 0) {
      unavailable_ = std::string(kProgram) + " is not installed";
      return;
    }
    const int listener = listeningSocket(port_);
    if (listener < 0) {
      unavailable_ = "no loopback socket for systemd-journal-remote";
      return;
    }
    // $LISTEN_PID must be the listener's own: the shell's, which exec keeps.
    const std::string command =
        "LISTEN_PID=$$ LISTEN_FDS=1 exec " + std::string(kProgram) +
        " --listen-http=-3 --split-mode=none --output=" + shellQuote(journal_.native());
    const bool started = process_.start({"/bin/sh", "-c", command}, -1, log_, listener);
    ::close(listener);
    if (!started || !answers()) {
      unavailable_ = "systemd-journal-remote did not serve: " + readText(log_);
      process_.stop(SIGKILL);
    }
  }

  const std::string& unavailable() const { return unavailable_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/upload"; }

  // Stops the listener, so that its journal is whole, and reads the journal back with
  // journalctl; absent, with the reason in `why`, when journalctl could not read it.
  std::optional<std::vector<JournalEntry>> entries(std::string& why) {
    process_.stop(SIGTERM);
    const Outcome read = runProgram(
        {"journalctl", "--file=" + journal_.native(), "-o", "export", "--no-pager"}, folder_);
    if (read.status != 0) {
      why = "journalctl: " + read.err + " (journal-remote: " + readText(log_) + ")";
      return std::nullopt;
    }
    return parseJournalExport(read.out);
  }

 private:
  // Whether it answers an HTTP request (any answer) within a few seconds: the socket
  // listens from the start, so only an answer tells that the program serves it.
  bool answers() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port_);
    const std::string request = "GET / HTTP/1.0\r\n\r\n";
    bool answered = false;
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
      pollfd wait{fd, POLLIN, 0};
      while (!answered && std::chrono::steady_clock::now() < deadline && process_.running()) {
        char byte = 0;
        answered = ::poll(&wait, 1, 200) > 0 && ::read(fd, &byte, 1) == 1;
        if (wait.revents != 0 && !answered) {
          break;
        }
      }
    }
    if (fd >= 0) {
      ::close(fd);
    }
    return answered;
  }

  std::filesystem::path folder_;
  std::filesystem::path journal_;
  std::filesystem::path log_;
  PeerProcess process_;
  std::uint16_t port_ = 0;
  std::string unavailable_;
};

}  // namespace talvenor::test
