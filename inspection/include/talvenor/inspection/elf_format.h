#pragma once

#include <cstddef>
#include <cstdint>

// The 64-bit little-endian ELF structures that the image reader looks at: constants and
// byte offsets only. Fields not listed here are never read.
namespace talvenor::elf {

inline constexpr std::uint16_t kTypeExecutable = 2;  // ET_EXEC
inline constexpr std::uint16_t kTypeShared = 3;      // ET_DYN: a shared object or a PIE program

// Elf64_Ehdr.
namespace header {
inline constexpr std::size_t kSize = 64;
inline constexpr std::size_t kMagic = 0;  // "\x7F" "ELF"
inline constexpr std::size_t kMagicSize = 4;
inline constexpr std::size_t kClass = 4;
inline constexpr std::size_t kData = 5;
inline constexpr std::size_t kType = 16;
inline constexpr std::size_t kProgramHeaderOffset = 32;
inline constexpr std::size_t kSectionHeaderOffset = 40;
inline constexpr std::size_t kProgramHeaderSize = 54;
inline constexpr std::size_t kProgramHeaderCount = 56;
inline constexpr std::size_t kSectionHeaderSize = 58;
inline constexpr std::size_t kSectionHeaderCount = 60;
inline constexpr std::size_t kSectionNameIndex = 62;

inline constexpr std::uint8_t kClass64 = 2;           // ELFCLASS64
inline constexpr std::uint8_t kDataLittleEndian = 1;  // ELFDATA2LSB
}  // namespace header

// Elf64_Phdr.
namespace program {
inline constexpr std::size_t kSize = 56;
inline constexpr std::size_t kType = 0;
inline constexpr std::size_t kOffset = 8;    // p_offset: where the segment lies in the file
inline constexpr std::size_t kAddress = 16;  // p_vaddr
inline constexpr std::size_t kFileSize = 32;
inline constexpr std::size_t kMemorySize = 40;
inline constexpr std::size_t kAlignment = 48;

inline constexpr std::uint32_t kLoad = 1;         // PT_LOAD
inline constexpr std::uint32_t kInterpreter = 3;  // PT_INTERP: only a main program has one
inline constexpr std::uint32_t kNote = 4;         // PT_NOTE

// More program headers than this are refused; real images have a dozen or two. The
// count 0xFFFF (PN_XNUM, the real count kept elsewhere) lies above it.
inline constexpr std::uint16_t kCountLimit = 0x1000;
// The page the load bias is measured from.
inline constexpr std::uint64_t kPageSize = 0x1000;
// The most note bytes read from one PT_NOTE segment.
inline constexpr std::uint64_t kNoteSizeLimit = 0x10000;
}  // namespace program

// Elf64_Shdr.
namespace section {
inline constexpr std::size_t kSize = 64;
inline constexpr std::size_t kName = 0;  // offset into the section-name table
inline constexpr std::size_t kFlags = 8;
inline constexpr std::size_t kAddress = 16;
inline constexpr std::size_t kOffset = 24;
inline constexpr std::size_t kContentSize = 32;

inline constexpr std::uint64_t kFlagAlloc = 0x2;  // SHF_ALLOC: occupies memory at run time
// Section indexes from here up are reserved (SHN_LORESERVE): a name-table index there
// is not an index.
inline constexpr std::uint16_t kReservedIndex = 0xFF00;
// Section contents are read only when their size lies in 1 ... kContentSizeMax; the
// section-name table is refused above it.
inline constexpr std::uint64_t kContentSizeMax = 0xFFFFFF;
}  // namespace section

// Elf64_Nhdr; the name and then the descriptor follow, each padded to the note alignment.
namespace note {
inline constexpr std::size_t kHeaderSize = 12;
inline constexpr std::size_t kNameSize = 0;
inline constexpr std::size_t kDescriptorSize = 4;
inline constexpr std::size_t kType = 8;

inline constexpr std::uint32_t kGnuBuildId = 3;  // NT_GNU_BUILD_ID, with the name "GNU"
}  // namespace note

}  // namespace talvenor::elf
