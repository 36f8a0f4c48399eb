#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "talvenor/inspection/elf_image.h"
#include "talvenor/inspection/macho_image.h"
#include "talvenor/inspection/task_memory.h"

// Reads the human-readable reason a process leaves before it crashes: the versioned
// record in an image's "__crash_info" section (Mach-O or ELF), whose message strings are
// read through task memory. Stateless; nothing is raised, a failure only drops that image's entry.
//
// Example:
//   if (auto image = MachOImage::make(memory, base)) {
//     if (auto note = CrashAnnotations::read(*image, "libsystem_c.dylib")) { ... }
//   }
namespace talvenor::CrashAnnotations {

struct Annotation {
  std::string image;  // the name the caller gave the image
  std::optional<std::string> message;
  std::optional<std::string> message2;
  std::optional<std::string> signature;
  std::uint64_t abortCause = 0;

  friend bool operator==(const Annotation&, const Annotation&) = default;
};

// The annotation of the image's first "__crash_info" section (in any segment), or absent
// when there is none, its size is outside 40 ... 0xFFFFFF, it is unreadable, its
// version is below 4, or neither message is present and non-empty. Strings are read up
// to 4096 bytes each; the abort cause only from a record of 64 bytes or more.
std::optional<Annotation> read(const MachOImage& image, std::string_view named);
// The same for an ELF image, whose record lies in its first section of that name. An
// ELF image without such a record may hold the C library's abort message instead: the
// text of a failed assertion or of another fatal error, kept behind its `__abort_msg`
// pointer (a 32-bit size of the whole record, then the text, zero-terminated within
// that size). That text, without its trailing line feeds and cut to 4096 bytes, is
// then the annotation's `message`; the other fields stay absent (abortCause 0).
std::optional<Annotation> read(const ElfImage& image, std::string_view named);

struct ImageRef {
  std::string name;
  std::uint64_t baseAddress = 0;
};

// The annotations of the images, in their order; an image that cannot be opened as a
// Mach-O image, or carries none, contributes nothing.
std::vector<Annotation> read(const std::vector<ImageRef>& images, const TaskMemory& memory);

}  // namespace talvenor::CrashAnnotations
