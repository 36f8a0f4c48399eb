#pragma once

// Where the tests that run the project's programs find the build tree, the sources and
// the command-line tool.

#include <filesystem>
#include <vector>

#if !defined(TALVENOR_BINARY_DIR) || !defined(TALVENOR_SOURCE_DIR)
#error \
    "TALVENOR_BINARY_DIR and TALVENOR_SOURCE_DIR must be defined: the tests build and run programs"
#endif

namespace talvenor::test {

inline const std::filesystem::path kBinaryDir = TALVENOR_BINARY_DIR;
inline const std::filesystem::path kSourceDir = TALVENOR_SOURCE_DIR;
inline const std::filesystem::path kTalvenor = kBinaryDir / "tools" / "talvenor";

// The crash handler's C sources, which the tests compile into programs of their own.
inline const std::vector<std::filesystem::path> kCrashHandlerSources = {
    kSourceDir / "library" / "src" / "crash_handler.c",
    kSourceDir / "library" / "src" / "alternate_stacks.c",
    kSourceDir / "library" / "src" / "program_actions.c",
    kSourceDir / "library" / "src" / "sanitizer_reports.c",
    kSourceDir / "library" / "src" / "thread_stacks.c",
    kSourceDir / "library" / "src" / "trusted_install.c"};

}  // namespace talvenor::test
