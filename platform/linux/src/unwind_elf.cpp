#include "unwind_elf.h"

#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <functional>
#include <string_view>

#include "elf_file_check.h"

namespace talvenor::live {
namespace {

using ReadAt = std::function<bool(std::uint64_t offset, std::span<std::byte> out)>;

// What a compressed section claims to inflate to: from its ELF compression header
// (SHF_COMPRESSED), or from the "ZLIB" header of a GNU-style .zdebug section.
std::optional<std::uint64_t> claimedSize(const Elf64_Shdr& section, bool gnuStyle,
                                         const ReadAt& read) {
  if (gnuStyle) {
    std::array<std::byte, 12> header{};
    if (section.sh_size < header.size() || !read(section.sh_offset, header) ||
        std::memcmp(header.data(), "ZLIB", 4) != 0) {
      return std::nullopt;
    }
    std::uint64_t size = 0;
    for (std::size_t i = 4; i < header.size(); ++i) {
      size = (size << 8) | std::to_integer<std::uint64_t>(header[i]);
    }
    return size;
  }
  Elf64_Chdr header;
  if (section.sh_size < sizeof header ||
      !read(section.sh_offset, std::as_writable_bytes(std::span(&header, 1)))) {
    return std::nullopt;
  }
  return header.ch_size;
}

// Leaves out the compressed sections the unwinder has no use for or that claim too much.
// libdw inflates every compressed debug section of a file it reads call-frame
// information from, allocating what each header claims.
void leaveOutCompressedSections(Elf* elf, const ReadAt& read) {
  std::size_t namesIndex = 0;
  const bool haveNames = elf_getshdrstrndx(elf, &namesIndex) == 0;
  for (Elf_Scn* section = elf_nextscn(elf, nullptr); section != nullptr;
       section = elf_nextscn(elf, section)) {
    Elf64_Shdr* header = elf64_getshdr(section);
    if (header == nullptr || header->sh_type == SHT_NOBITS) {
      continue;
    }
    const char* found = haveNames ? elf_strptr(elf, namesIndex, header->sh_name) : nullptr;
    const std::string_view name = found != nullptr ? found : "";
    const bool gnuStyle = name.starts_with(".zdebug");
    if ((header->sh_flags & SHF_COMPRESSED) == 0 && !gnuStyle) {
      continue;
    }
    const bool frames = name == ".debug_frame" || name == ".zdebug_frame";
    const auto size = frames ? claimedSize(*header, gnuStyle, read) : std::nullopt;
    if (!size || *size > kMaxInflatedFrameBytes) {
      header->sh_type = SHT_NOBITS;
    }
  }
}

}  // namespace

std::optional<UnwindElf> openUnwindElf(const std::string& path, const FileIdentity& identity) {
  const auto file = files::RegularFile::open(path);
  if (!file || FileIdentity::of(*file) != identity || elfFileDefect(*file)) {
    return std::nullopt;
  }
  // libdwfl owns what it is handed: a descriptor of its own, closed after the handle ends.
  const int descriptor = ::fcntl(file->descriptor(), F_DUPFD_CLOEXEC, 0);
  if (descriptor < 0) {
    return std::nullopt;
  }
  elf_version(EV_CURRENT);
  Elf* elf = elf_begin(descriptor, ELF_C_READ_MMAP, nullptr);
  if (elf == nullptr || elf_kind(elf) != ELF_K_ELF) {
    elf_end(elf);
    ::close(descriptor);
    return std::nullopt;
  }
  leaveOutCompressedSections(elf, [&file](std::uint64_t offset, std::span<std::byte> out) {
    return file->read(offset, out);
  });
  return UnwindElf{elf, descriptor};
}

std::optional<UnwindElf> openUnwindElf(std::span<std::byte> image) {
  if (elfFileDefect(image)) {
    return std::nullopt;
  }
  elf_version(EV_CURRENT);
  Elf* elf = elf_memory(reinterpret_cast<char*>(image.data()), image.size());
  if (elf == nullptr || elf_kind(elf) != ELF_K_ELF) {
    elf_end(elf);
    return std::nullopt;
  }
  leaveOutCompressedSections(elf, [image](std::uint64_t offset, std::span<std::byte> out) {
    if (offset > image.size() || out.size() > image.size() - offset) {
      return false;
    }
    std::memcpy(out.data(), image.data() + offset, out.size());
    return true;
  });
  return UnwindElf{elf, -1};
}

}  // namespace talvenor::live
