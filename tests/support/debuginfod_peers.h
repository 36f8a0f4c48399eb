#pragma once

// The debuginfod look-ups' peers on loopback: Debian's debuginfod server scanning a folder
// of ELF files, and a listener that takes connections and never answers (or closes them at
// once), counting them, so that a test sees whether a look-up reached it. A peer that cannot
// run says why in unavailable(), for the test to skip.
//
// Example:
//   DebuginfodServer server(folderOfFiles, temporary.path(), buildID);
//   if (!server.unavailable().empty()) GTEST_SKIP() << server.unavailable();
//   settings.urls = {server.url()};

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "http_peers.h"
#include "program_runner.h"

namespace talvenor::test {

// The status of GET `target` from 127.0.0.1:`port` (an HTTP/1.0 request), or 0 when no
// status line came within `wait`.
inline int httpStatus(std::uint16_t port, const std::string& target,
                      std::chrono::milliseconds wait = std::chrono::milliseconds(5000)) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  const std::string request = "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  std::string answer;
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    pollfd ready{fd, POLLIN, 0};
    while (answer.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline &&
           ::poll(&ready, 1, 100) >= 0) {
      if (ready.revents == 0) {
        continue;
      }
      char buffer[256];
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got <= 0) {
        break;
      }
      answer.append(buffer, static_cast<std::size_t>(got));
    }
  }
  if (fd >= 0) {
    ::close(fd);
  }
  // "HTTP/1.x NNN ..."
  const std::size_t space = answer.find(' ');
  if (answer.rfind("HTTP/", 0) != 0 || space == std::string::npos || answer.size() < space + 4) {
    return 0;
  }
  return std::atoi(answer.substr(space + 1, 3).c_str());
}

// debuginfod -F serving the ELF files of `served`, its database and log in `work`, on a
// loopback port. Ready once it serves `indexed` (a build id of a debug file in `served`).
// It listens on every address (this version has no option to bind to one); the tests
// reach it on 127.0.0.1 only.
class DebuginfodServer {
 public:
  static constexpr const char* kProgram = "/usr/bin/debuginfod";

  DebuginfodServer(const std::filesystem::path& served, const std::filesystem::path& work,
                   const std::string& indexed)
      : log_(work / "debuginfod.log") {
    if (::access(kProgram, X_OK) != 0) {
      unavailable_ = std::string(kProgram) + " is not installed";
      return;
    }
    // The port is one the kernel just handed out and took back; another program may take
    // it in between, and then the server ends at once and another port is tried.
    for (int attempt = 0; attempt < 3; ++attempt) {
      port_ = closedPort();
      const std::filesystem::path database =
          work / ("debuginfod-" + std::to_string(attempt) + ".sqlite");
      // Without DEBUGINFOD_URLS the server asks no other server for what it does not hold,
      // and answers an unknown build id with 404 itself. No rescans, no grooming, one
      // scanning thread: the folder is scanned once, at start.
      const std::string command = "unset DEBUGINFOD_URLS; exec " + std::string(kProgram) +
                                  " -F -d " + shellQuote(database.native()) + " -p " +
                                  std::to_string(port_) + " -t 0 -g 0 -c 1 --disable-source-scan " +
                                  shellQuote(served.native());
      if (!process_.start({"/bin/sh", "-c", command}, -1, log_)) {
        unavailable_ = "debuginfod could not be started";
        return;
      }
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (process_.running() && std::chrono::steady_clock::now() < deadline) {
        if (httpStatus(port_, "/buildid/" + indexed + "/debuginfo") == 200) {
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      process_.stop(SIGKILL);
    }
    unavailable_ = "debuginfod did not serve " + indexed + ": " + readText(log_);
  }

  const std::string& unavailable() const { return unavailable_; }
  std::uint16_t port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Ends the server: its port refuses connections from then on.
  void stop() { process_.stop(SIGKILL); }

 private:
  std::filesystem::path log_;
  PeerProcess process_;
  std::uint16_t port_ = 0;
  std::string unavailable_;
};

// A loopback listener whose thread accepts every connection and holds it open without a
// word, or, with `closeAtOnce`, closes it at once; it counts them. Given a port, it listens
// on that one (where a stopped server was).
class SilentListener {
 public:
  explicit SilentListener(bool closeAtOnce = false, std::uint16_t port = 0)
      : closeAtOnce_(closeAtOnce) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int yes = 1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      unavailable_ = "no loopback listener on port " + std::to_string(port);
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { acceptAll(); });
  }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  ~SilentListener() {
    stopping_ = true;
    if (thread_.joinable()) {
      thread_.join();
    }
    for (const int connection : held_) {
      ::close(connection);
    }
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }

  const std::string& unavailable() const { return unavailable_; }
  std::uint16_t port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // The connections accepted so far. One made a moment ago may not be counted yet: call it
  // after the look-up that would have made one has returned, and let settle() pass first.
  int connections() const { return connections_; }

  // Long enough for the accepting thread to have taken what is waiting.
  static void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(200)); }

 private:
  void acceptAll() {
    pollfd ready{fd_, POLLIN, 0};
    while (!stopping_) {
      if (::poll(&ready, 1, 20) <= 0) {
        continue;
      }
      const int connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) {
        continue;
      }
      ++connections_;
      if (closeAtOnce_) {
        ::close(connection);
      } else {
        held_.push_back(connection);
      }
    }
  }

  bool closeAtOnce_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::string unavailable_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::vector<int> held_;
  std::thread thread_;
};

}  // namespace talvenor::test
