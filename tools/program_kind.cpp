#include "program_kind.h"

#include <elf.h>

#include <array>
#include <bit>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>

#include "talvenor/foundation/regular_file.h"

namespace talvenor::cli {
namespace {

// The kernel follows at most this many interpreters of interpreters.
constexpr int kInterpreterDepth = 4;
// The longest `#!` line the kernel reads.
constexpr std::size_t kShebangLimit = 256;
// More program headers than this is no executable anyone made.
constexpr std::uint16_t kHeaderLimit = 4096;

template <typename T>
std::optional<T> readObject(const files::RegularFile& file, std::uint64_t offset) {
  std::array<std::byte, sizeof(T)> bytes{};
  if (!file.read(offset, bytes)) {
    return std::nullopt;
  }
  T object;
  std::memcpy(&object, bytes.data(), sizeof(T));
  return object;
}

// Whether a 64-bit ELF file of this machine's byte order has an interpreter; absent when
// it is no such file.
std::optional<bool> hasInterpreter(const files::RegularFile& file) {
  const auto header = readObject<Elf64_Ehdr>(file, 0);
  constexpr unsigned char kOwnOrder =
      std::endian::native == std::endian::little ? ELFDATA2LSB : ELFDATA2MSB;
  if (!header || std::memcmp(header->e_ident, ELFMAG, SELFMAG) != 0 ||
      header->e_ident[EI_CLASS] != ELFCLASS64 || header->e_ident[EI_DATA] != kOwnOrder ||
      header->e_phentsize < sizeof(Elf64_Phdr) || header->e_phnum > kHeaderLimit) {
    return std::nullopt;
  }
  for (std::uint64_t i = 0; i < header->e_phnum; ++i) {
    const std::uint64_t offset = header->e_phoff + i * header->e_phentsize;
    if (offset < header->e_phoff) {
      return std::nullopt;
    }
    const auto program = readObject<Elf64_Phdr>(file, offset);
    if (!program) {
      return std::nullopt;
    }
    if (program->p_type == PT_INTERP) {
      return true;
    }
  }
  return false;
}

// The interpreter a `#!` line names; absent when the file has none.
std::optional<std::filesystem::path> scriptInterpreter(const files::RegularFile& file) {
  std::array<std::byte, kShebangLimit> bytes{};
  const std::uint64_t size = std::min<std::uint64_t>(file.size(), bytes.size());
  if (size < 3 || !file.read(0, std::span(bytes.data(), static_cast<std::size_t>(size)))) {
    return std::nullopt;
  }
  const std::string line(reinterpret_cast<const char*>(bytes.data()),
                         static_cast<std::size_t>(size));
  if (!line.starts_with("#!")) {
    return std::nullopt;
  }
  const std::size_t start = line.find_first_not_of(" \t", 2);
  if (start == std::string::npos) {
    return std::nullopt;
  }
  const std::size_t end = line.find_first_of(" \t\n", start);
  if (end == std::string::npos && size == bytes.size()) {
    return std::nullopt;  // cut off: the kernel would not run it either
  }
  return line.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

bool isDynamic(const std::filesystem::path& program, int depth) {
  if (depth > kInterpreterDepth) {
    return false;
  }
  const auto file = files::RegularFile::open(program);
  if (!file) {
    return false;
  }
  if (const std::optional<bool> elf = hasInterpreter(*file)) {
    return *elf;
  }
  if (const auto interpreter = scriptInterpreter(*file)) {
    return isDynamic(*interpreter, depth + 1);
  }
  return isDynamic("/bin/sh", depth + 1);
}

}  // namespace

bool isDynamicallyLinked(const std::filesystem::path& program) {
  return isDynamic(program, 0);
}

}  // namespace talvenor::cli
