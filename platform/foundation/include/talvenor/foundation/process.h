#pragma once

#include <filesystem>
#include <optional>
#include <string>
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

// The file of the running executable, or absent when the system does not say.
std::optional<std::filesystem::path> currentExecutablePath();

}  // namespace talvenor
