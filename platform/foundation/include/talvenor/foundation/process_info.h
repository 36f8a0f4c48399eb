#pragma once

#include <string>

namespace talvenor {

// The running system's version, for people to read: the distribution's name from os-release
// and the kernel's name, release and machine, e.g.
// "Debian GNU/Linux 12 (bookworm); Linux 6.1.0-18-amd64 x86_64". Whichever half is unknown is
// left out; "unknown" when both are. Never fails.
std::string operatingSystemVersionString();

}  // namespace talvenor
