#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace talvenor::symbolication::detail {

// One running symbolizer server: the process, known by a process descriptor (so that a
// signal never reaches another process that took its number after it was reaped; the
// supervisor of `talvenor run` reaps every child it sees end), and the client's end of the
// socket it talks over, non-blocking and closed on exec.
//
// The server starts with its resource limits in place (see server_process.cpp), in a
// process group of its own (a terminal's signals are for the program being run), and dies
// with the thread that started it. Destroying the object kills the process without
// waiting for its end, which is reaped later.
class ServerProcess {
 public:
  // Starts `executable`, reading separate debug files under `debugRoot`. Absent when no
  // process could be made; an executable that cannot be run shows as a server that closes
  // the socket without a word.
  static std::optional<ServerProcess> start(const std::filesystem::path& executable,
                                            const std::filesystem::path& debugRoot);

  ServerProcess(ServerProcess&& other) noexcept;
  ServerProcess& operator=(ServerProcess&& other) noexcept;
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  ~ServerProcess();

  int socket() const { return socket_; }

  // Whether the process has ended (it is not reaped yet).
  bool ended() const;

  // Kills the process (where it still runs), reaps it, and says how it ended: "killed by
  // signal 11", "exited with status 1", or nothing where that is not known.
  std::string stop();

 private:
  ServerProcess(int processDescriptor, int socket)
      : processDescriptor_(processDescriptor), socket_(socket) {}
  // Closes the socket and kills the process, leaving it to be reaped later.
  void release();

  int processDescriptor_ = -1;
  int socket_ = -1;
};

}  // namespace talvenor::symbolication::detail
