#pragma once

// ELF images of this machine compiled at test time, read back with the system's own
// <elf.h> structures (not with the code under test), and mapped into a snapshot task the
// way a loader places them.

#include <elf.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "compiled_images.h"
#include "talvenor/mach/snapshot_task.h"
#include "temp_directory.h"

namespace talvenor::test {

// An ELF file's bytes and what the tests check a view of it against.
struct ElfFile {
  struct Section {
    std::string name;
    std::uint64_t address = 0;  // as linked
    std::uint64_t size = 0;
    std::uint64_t flags = 0;
    std::uint64_t offset = 0;  // in the file
  };

  std::filesystem::path path;
  std::vector<std::byte> bytes;
  Elf64_Ehdr header{};
  std::vector<Elf64_Phdr> programHeaders;
  std::vector<Section> sections;  // every entry of the section table, in its order

  // The lowest loadable address rounded down to its page: where the header is mapped.
  std::uint64_t linkAddress() const {
    std::uint64_t lowest = UINT64_MAX;
    for (const Elf64_Phdr& program : programHeaders) {
      if (program.p_type == PT_LOAD && program.p_vaddr < lowest) {
        lowest = program.p_vaddr;
      }
    }
    return lowest & ~std::uint64_t{0xFFF};
  }

  std::optional<Section> section(const std::string& name) const {
    for (const Section& section : sections) {
      if (section.name == name) {
        return section;
      }
    }
    return std::nullopt;
  }

  // The first 16 bytes of the build id, from the file's .note.gnu.build-id section.
  std::optional<std::array<std::uint8_t, 16>> buildId() const {
    const auto note = section(".note.gnu.build-id");
    if (!note) {
      return std::nullopt;
    }
    // The note's head (12 bytes) and its name "GNU" (4 bytes) come first.
    const std::size_t descriptor = static_cast<std::size_t>(note->offset) + 12 + 4;
    std::array<std::uint8_t, 16> id{};
    std::memcpy(id.data(), bytes.data() + descriptor, id.size());
    return id;
  }
};

inline ElfFile readElfFile(const std::filesystem::path& path) {
  ElfFile file;
  file.path = path;
  std::ifstream in(path, std::ios::binary);
  std::vector<char> chars((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  file.bytes.resize(chars.size());
  std::memcpy(file.bytes.data(), chars.data(), chars.size());
  std::memcpy(&file.header, file.bytes.data(), sizeof file.header);
  for (std::size_t i = 0; i < file.header.e_phnum; ++i) {
    Elf64_Phdr program;
    std::memcpy(&program, file.bytes.data() + file.header.e_phoff + i * sizeof program,
                sizeof program);
    file.programHeaders.push_back(program);
  }
  std::vector<Elf64_Shdr> table(file.header.e_shnum);
  std::memcpy(table.data(), file.bytes.data() + file.header.e_shoff,
              table.size() * sizeof(Elf64_Shdr));
  const char* names =
      reinterpret_cast<const char*>(file.bytes.data()) + table.at(file.header.e_shstrndx).sh_offset;
  for (const Elf64_Shdr& entry : table) {
    file.sections.push_back(
        {names + entry.sh_name, entry.sh_addr, entry.sh_size, entry.sh_flags, entry.sh_offset});
  }
  return file;
}

// Maps the loadable segments of `bytes` (an ELF file, perhaps patched) `bias` bytes above
// their linked addresses, as a loader does: from the start of each segment's page, file
// bytes up to its file size, zeros up to its memory size.
inline void mapElf(mach::SnapshotTask& task, const std::vector<std::byte>& bytes,
                   std::uint64_t bias) {
  Elf64_Ehdr header;
  std::memcpy(&header, bytes.data(), sizeof header);
  for (std::size_t i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr program;
    std::memcpy(&program, bytes.data() + header.e_phoff + i * sizeof program, sizeof program);
    if (program.p_type != PT_LOAD) {
      continue;
    }
    const std::uint64_t lead = program.p_vaddr & 0xFFF;
    std::vector<std::byte> segment(lead + program.p_memsz);
    std::memcpy(segment.data(), bytes.data() + (program.p_offset - lead), lead + program.p_filesz);
    task.map(program.p_vaddr - lead + bias, std::move(segment));
  }
}

// Points the "__crash_info" record of `file`, mapped `bias` above its linked address, at
// `text` placed at `at` in a page of its own: the relocation a loader would have applied to
// the record's message pointer, which the mapping above leaves out.
inline void pointCrashInfoAt(mach::SnapshotTask& task, const ElfFile& file, std::uint64_t bias,
                             std::uint64_t at, const std::string& text) {
  const auto record = file.section("__crash_info");
  if (!record) {
    return;
  }
  task.map(at, std::vector<std::byte>(0x1000));
  task.map(at, text.c_str(), text.size() + 1);
  std::array<std::byte, 8> pointer{};
  for (std::size_t i = 0; i < pointer.size(); ++i) {
    pointer[i] = static_cast<std::byte>(at >> (8 * i));
  }
  task.map(record->address + bias + 8, pointer.data(), pointer.size());
}

// The images of one compiled program: a position-independent main program, the same
// program at a fixed address, and a shared library. The programs keep a "__crash_info"
// record whose message pointer is relocated at load time, and link the breadcrumbs
// recorder, so they carry its "__talvenor" section.
struct ElfPrograms {
  static constexpr const char* kMessage = "the message";
  static constexpr std::uint64_t kAbortCause = 0x2A;

  ElfPrograms() {
    const std::string source = R"(#include "talvenor/talvenor_crumbs.h"
struct crash_info {
  unsigned long version;
  const char* message;
  const char* signature;
  const char* backtrace;
  const char* message2;
  unsigned long reserved[2];
  unsigned long abort_cause;
};
__attribute__((section("__crash_info"), used)) struct crash_info crash_info = {
    5, "the message", 0, 0, 0, {0, 0}, 0x2A};
int main(void) { return talvenor_crumbs_pointer()[0] == 'T' ? 0 : 1; }
)";
    const std::string sourceDir = TALVENOR_SOURCE_DIR;
    const std::string common = "-O0 -Wl,--build-id=sha1 -I" +
                               compiled::quote(sourceDir + "/library/include") + " " +
                               compiled::quote(sourceDir + "/library/src/talvenor_crumbs.c");
    pie = compiled::compileElf(directory.path(), "demo.c", source, "-fPIE -pie " + common, "demo");
    fixed = compiled::compileElf(directory.path(), "demo.c", source, "-fno-pie -no-pie " + common,
                                 "demo-fixed");
    library = compiled::compileElf(directory.path(), "library.c",
                                   "int library_value(void) { return 7; }\n",
                                   "-O0 -fPIC -shared -Wl,--build-id=sha1", "libdemo.so");
  }

  // The missing tool that kept an image from being compiled, or empty.
  std::string skipReason() const {
    for (const auto* image : {&pie, &fixed, &library}) {
      if (!image->skipReason.empty()) {
        return image->skipReason;
      }
    }
    return {};
  }

  // The failed command and its output, or empty.
  std::string failure() const {
    for (const auto* image : {&pie, &fixed, &library}) {
      if (!image->failure.empty()) {
        return image->failure;
      }
    }
    return {};
  }

  TemporaryDirectory directory;
  compiled::CompiledImage pie;
  compiled::CompiledImage fixed;
  compiled::CompiledImage library;
};

// Compiled once per test program, on first use.
inline const ElfPrograms& elfPrograms() {
  static const ElfPrograms programs;
  return programs;
}

}  // namespace talvenor::test
