#pragma once

// What kind of program a command names, for `talvenor run` to choose how to protect it.

#include <filesystem>

namespace talvenor::cli {

// True when running the file loads the dynamic linker, so that a preloaded library runs
// in it: an ELF executable with an interpreter (PT_INTERP), or a script whose `#!`
// interpreter is one (followed as the kernel follows it, a few levels deep). A file that
// is neither is run by exec's fallback, the shell, and counts as the shell does. False for
// a static executable, and for anything that cannot be read or makes no sense.
bool isDynamicallyLinked(const std::filesystem::path& program);

}  // namespace talvenor::cli
