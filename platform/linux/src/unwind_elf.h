#pragma once

#include <libelf.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "live_images.h"

namespace talvenor::live {

// The most a compressed .debug_frame may claim to inflate to; larger ones are left out.
inline constexpr std::uint64_t kMaxInflatedFrameBytes = std::uint64_t{64} << 20;

// A libelf handle for the call-frame unwinder, and the descriptor it reads (-1 for an
// image in memory); whoever takes it ends the handle, then closes the descriptor.
struct UnwindElf {
  Elf* elf = nullptr;
  int descriptor = -1;
};

// The file at `path`, opened as a regular file, when it is still the file `identity`
// describes and its headers hold together (see elfFileDefect); mapped, not read. Its
// compressed sections are left out (made SHT_NOBITS in libelf's copy of the section
// headers) but for a .debug_frame that claims at most kMaxInflatedFrameBytes, so that
// nothing inflates what a header claims beyond that.
std::optional<UnwindElf> openUnwindElf(const std::string& path, const FileIdentity& identity);

// The same for an image held in memory, which must outlive the handle.
std::optional<UnwindElf> openUnwindElf(std::span<std::byte> image);

}  // namespace talvenor::live
