#pragma once

// What a process that captures crashes has its symbolizer read ahead, while the program
// runs (Symbolizer::prepareAhead): the files a crash will most likely need.

#include <filesystem>
#include <optional>
#include <vector>

namespace talvenor::cli {

// The C library first (its debug information is the largest to read), then `program`, then
// the other libraries most programs map (the C++ runtime, libm, libgcc_s), as this process
// maps them: the same files, which a crashed program names by the same paths.
std::vector<std::filesystem::path> filesToPrepare(
    const std::optional<std::filesystem::path>& program);

}  // namespace talvenor::cli
