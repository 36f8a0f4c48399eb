#pragma once

// Where the tests that run the project's programs find the build tree, the sources and
// the command-line tool.

#include <filesystem>

#if !defined(TALVENOR_BINARY_DIR) || !defined(TALVENOR_SOURCE_DIR)
#error \
    "TALVENOR_BINARY_DIR and TALVENOR_SOURCE_DIR must be defined: the tests build and run programs"
#endif

namespace talvenor::test {

inline const std::filesystem::path kBinaryDir = TALVENOR_BINARY_DIR;
inline const std::filesystem::path kSourceDir = TALVENOR_SOURCE_DIR;
inline const std::filesystem::path kTalvenor = kBinaryDir / "tools" / "talvenor";

}  // namespace talvenor::test
