#pragma once

#include <filesystem>

namespace talvenor::symbolication::detail {

// The server executable of this build: a program that runs from the build tree uses the
// one built there. Any other (an installed program) uses the installed one, in
// LIBEXECDIR/talvenor: found from the program's own folder, so that a tree installed under
// another prefix than the configured one, or moved, still finds its own; else the
// configured path.
const std::filesystem::path& defaultServerExecutable();

}  // namespace talvenor::symbolication::detail
