#include "talvenor/inspection/thread_identity.h"

#include <array>
#include <cstring>
#include <string_view>

#include "talvenor/utf8.h"

namespace talvenor {

ThreadIdentity threadIdentity(mach::thread_act_t thread) {
  ThreadIdentity identity;
  std::array<mach::integer_t, mach::THREAD_IDENTIFIER_INFO_COUNT> identifier{};
  mach::mach_msg_type_number_t count = mach::THREAD_IDENTIFIER_INFO_COUNT;
  if (mach::thread_info(thread, mach::THREAD_IDENTIFIER_INFO, identifier.data(), &count) ==
      mach::KERN_SUCCESS) {
    std::uint64_t id = 0;
    std::memcpy(&id,
                reinterpret_cast<const std::byte*>(identifier.data()) +
                    mach::layout::kIdentifierInfoThreadId,
                sizeof id);
    identity.id = id;
  }
  std::array<mach::integer_t, mach::THREAD_EXTENDED_INFO_COUNT> extended{};
  count = mach::THREAD_EXTENDED_INFO_COUNT;
  if (mach::thread_info(thread, mach::THREAD_EXTENDED_INFO, extended.data(), &count) ==
      mach::KERN_SUCCESS) {
    const char* name =
        reinterpret_cast<const char*>(extended.data()) + mach::layout::kExtendedInfoName;
    // Bounded by the field even when the kernel left no zero byte in it.
    const auto* end =
        static_cast<const char*>(std::memchr(name, 0, mach::layout::kExtendedInfoNameSize));
    const std::size_t length =
        end ? static_cast<std::size_t>(end - name) : mach::layout::kExtendedInfoNameSize;
    if (length > 0) {
      identity.name = repairUtf8(std::string_view(name, length));
    }
  }
  return identity;
}

}  // namespace talvenor
