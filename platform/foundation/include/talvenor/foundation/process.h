#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "talvenor/foundation/file_operations.h"

// Running another program and finding the running one.
//
// Example:
//   files::Result<int> status = runProcess({"/usr/bin/true", "--flag"});
//   if (status && status.value() == 0) { ... }
namespace talvenor {

// Runs the program at `arguments[0]` with the whole list as its arguments, the same
// environment and the same standard streams, and waits for it to end. The result is its
// exit status, or 128 plus the signal number when a signal ended it (as shells report
// it); an error when the list is empty, an argument holds a NUL character, or the
// program cannot be started. The path is used as given: no search of PATH.
files::Result<int> runProcess(const std::vector<std::string>& arguments);

// How a program run by runProcessReadingOutput ended, and what it wrote on its standard
// output: at most the limit given, `truncated` when there was more.
struct ProcessOutput {
  int status = 0;
  std::string output;
  bool truncated = false;
};

// As runProcess, with the program's standard output read through a pipe rather than
// shared. Output past `maximumOutput` bytes is read and dropped, so the program never
// waits on a full pipe; reading ends when every holder of the pipe has closed it.
files::Result<ProcessOutput> runProcessReadingOutput(const std::vector<std::string>& arguments,
                                                     std::size_t maximumOutput);

// Starts the program at `arguments[0]` detached from this process: in a session of its
// own, its standard streams on /dev/null, every other descriptor closed, and never this
// process's child (it is reparented at once), so that nobody waits for it and it holds
// nothing of this process open. Returns once it has been started (not once it is running):
// empty, or the error that kept it from starting. Safe to call from a process with threads.
std::error_code startDetached(const std::vector<std::string>& arguments);

// The file of the running executable, or absent when the system does not say.
std::optional<std::filesystem::path> currentExecutablePath();

}  // namespace talvenor
