// The readers of what a crashing application leaves in its images: the crash-information
// record of an image and the strings it points to, and the breadcrumbs buffer. The input
// is an image mapped at 0x100000000 (a Mach-O image linked there, or an ELF one whose file
// holds the same bytes), so its pointers can point into it; the same bytes also go to the
// buffer decoder, whose result must match a plain reading of the buffer's format.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "fuzz_task.h"
#include "talvenor/crumbs_layout.h"
#include "talvenor/inspection/crash_annotations.h"
#include "talvenor/inspection/crumbs_reader.h"
#include "talvenor/inspection/elf_image.h"
#include "talvenor/inspection/macho_image.h"
#include "talvenor/utf8.h"

namespace {

using talvenor::TalvenorReport;
using talvenor::fuzz::require;
namespace Layout = talvenor::TalvenorCrumbsLayout;

constexpr std::uint64_t kBase = 0x100000000;

std::uint64_t number(std::span<const std::byte> bytes, std::size_t offset, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) {
    value |= std::to_integer<std::uint64_t>(bytes[offset + i]) << (8 * i);
  }
  return value;
}

// A text field of the buffer: cut at the buffer's end and at the first zero byte.
std::string field(std::span<const std::byte> bytes, std::uint64_t offset, std::uint64_t width) {
  if (offset >= bytes.size()) {
    return {};
  }
  const auto* start = reinterpret_cast<const char*>(bytes.data()) + offset;
  const auto length =
      static_cast<std::size_t>(std::min<std::uint64_t>(width, bytes.size() - offset));
  return talvenor::repairUtf8(std::string_view(start, strnlen(start, length)));
}

std::optional<std::string> presentIfNotEmpty(std::string text) {
  if (text.empty()) {
    return std::nullopt;
  }
  return text;
}

// The buffer's format read the plain way, to hold the decoder to.
std::optional<TalvenorReport::Crumbs> expectedCrumbs(std::span<const std::byte> bytes) {
  if (bytes.size() < Layout::headerSize || number(bytes, 0, 8) != Layout::magic ||
      number(bytes, Layout::versionOffset, 4) != Layout::version) {
    return std::nullopt;
  }
  const std::uint64_t width = number(bytes, Layout::lineWidthOffset, 4);
  const std::uint64_t count = number(bytes, Layout::lineCountOffset, 4);
  const std::uint64_t written = number(bytes, Layout::counterOffset, 4);
  if (width == 0 || count == 0) {
    return std::nullopt;
  }
  // Both are below 2^32, so the product fits in 64 unsigned bits.
  const std::uint64_t slots = width * count;
  if (slots > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) -
                  Layout::linesOffset ||
      bytes.size() < slots + Layout::linesOffset) {
    return std::nullopt;
  }
  TalvenorReport::Crumbs crumbs;
  crumbs.runID = presentIfNotEmpty(field(bytes, Layout::runIDOffset, Layout::runIDWidth));
  crumbs.screen = presentIfNotEmpty(field(bytes, Layout::screenOffset, Layout::screenWidth));
  const std::uint64_t lines = std::min(written, count);
  const std::uint64_t first = written <= count ? 0 : written % count;
  for (std::uint64_t i = 0; i < lines; ++i) {
    crumbs.lines.push_back(
        field(bytes, Layout::linesOffset + width * ((first + i) % count), width));
  }
  return crumbs;
}

void checkAnnotation(const std::optional<talvenor::CrashAnnotations::Annotation>& annotation,
                     std::string_view name) {
  if (!annotation) {
    return;
  }
  require(annotation->image == name, "an annotation under another name");
  require((annotation->message && !annotation->message->empty()) ||
              (annotation->message2 && !annotation->message2->empty()),
          "an annotation without a message");
  // A string is read to 4096 bytes; repair makes at most three bytes of one.
  for (const auto* text : {&annotation->message, &annotation->message2, &annotation->signature}) {
    require(!*text || (*text)->size() <= 3 * 4096, "a string read past its limit");
  }
}

// The breadcrumbs an image gives are the buffer at the start of its section, decoded.
template <typename Image>
void checkCrumbs(const Image& image, const std::optional<TalvenorReport::Crumbs>& crumbs,
                 std::optional<talvenor::ImageSection> section) {
  std::optional<TalvenorReport::Crumbs> expected;
  if (section && section->size >= static_cast<std::uint64_t>(Layout::size)) {
    if (const auto buffer = image.memory().read(section->address, Layout::size)) {
      expected = Layout::decode(*buffer);
    }
  }
  require(crumbs == expected, "the breadcrumbs are not those of the image's buffer");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static talvenor::fuzz::MemoryFile file;
  const auto bytes = talvenor::fuzz::bytesOf(data, size);
  require(Layout::decode(bytes) == expectedCrumbs(bytes), "the decoded breadcrumbs are wrong");
  if (size == 0) {
    return 0;
  }

  talvenor::fuzz::FuzzTask task;
  task.task->map(kBase, bytes.data(), bytes.size());
  const auto memory = task.memory();
  if (const auto image = talvenor::MachOImage::make(memory, kBase)) {
    const auto annotation = talvenor::CrashAnnotations::read(*image, "Demo");
    checkAnnotation(annotation, "Demo");
    const auto listed = talvenor::CrashAnnotations::read({{"Demo", kBase}}, memory);
    require(listed.size() == (annotation ? 1u : 0u) && (!annotation || listed[0] == *annotation),
            "the image list reads differently from the image");
    const auto crumbs = talvenor::CrumbsReader::read(*image);
    checkCrumbs(*image, crumbs, image->section(Layout::section, Layout::segment));
    require(talvenor::CrumbsReader::readExecutableAt(kBase, memory) == crumbs,
            "the executable's breadcrumbs read differently from its image");
  } else if (size >= 4 && std::memcmp(data,
                                      "\x7F"
                                      "ELF",
                                      4) == 0) {
    file.assign(bytes);
    if (const auto elf = talvenor::ElfImage::make(memory, kBase, file.path())) {
      checkAnnotation(talvenor::CrashAnnotations::read(*elf, "libdemo.so"), "libdemo.so");
      checkCrumbs(*elf, talvenor::CrumbsReader::read(*elf), elf->section(Layout::section));
    }
  }
  return 0;
}
