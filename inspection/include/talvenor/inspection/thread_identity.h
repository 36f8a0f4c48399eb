#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "talvenor/mach/mach.h"

namespace talvenor {

// A thread's id and name, as the kernel's thread calls give them: each absent where the
// call fails (or the name is empty); the name bounded by its field and made valid UTF-8.
struct ThreadIdentity {
  std::optional<std::uint64_t> id;
  std::optional<std::string> name;
};

ThreadIdentity threadIdentity(mach::thread_act_t thread);

}  // namespace talvenor
