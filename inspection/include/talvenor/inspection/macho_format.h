#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// The 64-bit Mach-O structures that the image reader looks at: constants and byte
// offsets only, little-endian throughout. Fields not listed here are never read.
namespace talvenor::macho {

inline constexpr std::uint32_t kMagic64 = 0xFEEDFACF;  // MH_MAGIC_64
inline constexpr std::uint32_t kFileTypeExecute = 2;   // MH_EXECUTE

inline constexpr std::uint32_t kSegment64 = 0x19;  // LC_SEGMENT_64
inline constexpr std::uint32_t kUUID = 0x1B;       // LC_UUID

// The fixed-width name fields (segname, sectname), zero-padded unless all 16 are used.
inline constexpr std::size_t kNameSize = 16;

// mach_header_64; the load commands follow it directly.
namespace header {
inline constexpr std::size_t kSize = 32;
inline constexpr std::size_t kMagic = 0;
inline constexpr std::size_t kFileType = 12;
inline constexpr std::size_t kCommandCount = 16;
inline constexpr std::size_t kCommandsSize = 20;
// The largest load-command area accepted is one byte below this.
inline constexpr std::uint32_t kCommandsSizeLimit = 0x100000;
}  // namespace header

// The head every load command starts with.
namespace command {
inline constexpr std::size_t kSize = 8;
inline constexpr std::size_t kKind = 0;
inline constexpr std::size_t kCommandSize = 4;
}  // namespace command

// segment_command_64; its section_64 records follow the fixed part.
namespace segment {
inline constexpr std::size_t kFixedSize = 72;
inline constexpr std::size_t kName = 8;
inline constexpr std::size_t kAddress = 24;
inline constexpr std::size_t kSize = 32;
inline constexpr std::size_t kSectionCount = 64;
}  // namespace segment

// section_64.
namespace section {
inline constexpr std::size_t kSize = 80;
inline constexpr std::size_t kName = 0;
inline constexpr std::size_t kAddress = 32;
inline constexpr std::size_t kContentSize = 40;
// Section contents are read only when their size lies in 1 ... kContentSizeMax.
inline constexpr std::uint64_t kContentSizeMax = 0xFFFFFF;
}  // namespace section

// uuid_command.
namespace uuid {
inline constexpr std::size_t kSize = 24;
inline constexpr std::size_t kBytes = 8;
}  // namespace uuid

// The crash-information record an image may keep in a "__crash_info" section.
namespace crashinfo {
inline constexpr std::string_view kSectionName = "__crash_info";
inline constexpr std::uint64_t kMinimumSize = 40;
inline constexpr std::uint64_t kMinimumVersion = 4;
inline constexpr std::size_t kVersion = 0;
inline constexpr std::size_t kMessage = 8;
inline constexpr std::size_t kSignature = 16;
inline constexpr std::size_t kMessage2 = 32;
inline constexpr std::size_t kAbortCause = 56;  // present in records of 64 bytes or more
inline constexpr std::ptrdiff_t kStringLimit = 4096;
}  // namespace crashinfo

}  // namespace talvenor::macho
