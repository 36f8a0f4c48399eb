#pragma once

#include <filesystem>

namespace talvenor::symbolication::detail {

// The server executable of this build: a program that runs from the build tree uses the
// one built there, any other (an installed program) the installed one, in
// LIBEXECDIR/talvenor. Both paths are fixed when the project is built.
const std::filesystem::path& defaultServerExecutable();

}  // namespace talvenor::symbolication::detail
