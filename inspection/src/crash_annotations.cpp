#include "talvenor/inspection/crash_annotations.h"

#include <algorithm>
#include <limits>

#include "little_endian.h"
#include "talvenor/inspection/macho_format.h"
#include "talvenor/inspection/thread_walker.h"
#include "talvenor/utf8.h"

namespace talvenor::CrashAnnotations {
namespace {

// The little-endian 64-bit word at `offset`; the caller has checked the bounds.
std::uint64_t wordAt(const std::vector<std::byte>& record, std::size_t offset) {
  return littleEndian(record, offset, 8).value_or(0);
}

bool hasText(const std::optional<std::string>& text) {
  return text && !text->empty();
}

// The annotation of either kind of image view: both list their sections slid and read
// through the task's memory.
template <typename View>
std::optional<Annotation> readFrom(const View& image, std::string_view named) {
  using namespace macho::crashinfo;
  std::optional<ImageSection> found;
  for (const ImageSection& section : image.sections()) {
    if (section.name == kSectionName) {
      found = section;
      break;
    }
  }
  // Only the first such section counts, usable or not.
  if (!found || found->size < kMinimumSize || found->size > macho::section::kContentSizeMax) {
    return std::nullopt;
  }
  const auto record = image.memory().read(found->address, static_cast<std::ptrdiff_t>(found->size));
  if (!record || wordAt(*record, kVersion) < kMinimumVersion) {
    return std::nullopt;
  }

  // The string addresses are pointers taken from task memory: their signature bits go.
  const TaskMemory& memory = image.memory();
  const auto pointerAt = [&](std::size_t offset) {
    return ThreadWalker::strip(wordAt(*record, offset));
  };
  Annotation annotation;
  annotation.image = std::string(named);
  annotation.message = memory.readCString(pointerAt(kMessage), kStringLimit);
  annotation.signature = memory.readCString(pointerAt(kSignature), kStringLimit);
  annotation.message2 = memory.readCString(pointerAt(kMessage2), kStringLimit);
  if (record->size() >= kAbortCause + 8) {
    annotation.abortCause = wordAt(*record, kAbortCause);
  }
  if (!hasText(annotation.message) && !hasText(annotation.message2)) {
    return std::nullopt;
  }
  return annotation;
}

// The C library's abort message: `__abort_msg` points at a record of a 32-bit size (of
// the whole record, header included) followed by the zero-terminated text.
namespace abortmessage {
inline constexpr std::string_view kSymbol = "__abort_msg";
inline constexpr std::uint64_t kHeaderSize = 4;
// The library maps whole pages for the record; more than this is not one of its records.
inline constexpr std::uint32_t kSizeMax = 0x100000;
}  // namespace abortmessage

std::optional<Annotation> readAbortMessage(const ElfImage& image, std::string_view named) {
  using namespace abortmessage;
  const auto pointerAddress = image.symbolAddress(kSymbol);
  if (!pointerAddress) {
    return std::nullopt;
  }
  const TaskMemory& memory = image.memory();
  const auto pointer = memory.read<std::uint64_t>(*pointerAddress);
  if (!pointer) {
    return std::nullopt;
  }
  const std::uint64_t record = ThreadWalker::strip(*pointer);
  if (record == 0 || record > std::numeric_limits<std::uint64_t>::max() - kSizeMax) {
    return std::nullopt;
  }
  const auto size = memory.read<std::uint32_t>(record);
  // At least one byte of text: its terminating zero.
  if (!size || *size <= kHeaderSize || *size > kSizeMax) {
    return std::nullopt;
  }
  const auto bytes =
      memory.read(record + kHeaderSize, static_cast<std::ptrdiff_t>(*size - kHeaderSize));
  if (!bytes) {
    return std::nullopt;
  }
  const auto zero = std::find(bytes->begin(), bytes->end(), std::byte{0});
  if (zero == bytes->end()) {
    return std::nullopt;
  }
  std::string_view text(reinterpret_cast<const char*>(bytes->data()),
                        static_cast<std::size_t>(zero - bytes->begin()));
  // The library ends its messages with a line feed; a headline has no use for it.
  while (!text.empty() && text.back() == '\n') {
    text.remove_suffix(1);
  }
  text = text.substr(0, static_cast<std::size_t>(macho::crashinfo::kStringLimit));
  if (text.empty()) {
    return std::nullopt;
  }
  Annotation annotation;
  annotation.image = std::string(named);
  annotation.message = repairUtf8(text);
  return annotation;
}

}  // namespace

std::optional<Annotation> read(const MachOImage& image, std::string_view named) {
  return readFrom(image, named);
}

std::optional<Annotation> read(const ElfImage& image, std::string_view named) {
  if (auto annotation = readFrom(image, named)) {
    return annotation;
  }
  return readAbortMessage(image, named);
}

std::vector<Annotation> read(const std::vector<ImageRef>& images, const TaskMemory& memory) {
  std::vector<Annotation> result;
  for (const ImageRef& ref : images) {
    const auto image = MachOImage::make(memory, ref.baseAddress);
    if (!image) {
      continue;
    }
    if (auto annotation = read(*image, ref.name)) {
      result.push_back(std::move(*annotation));
    }
  }
  return result;
}

}  // namespace talvenor::CrashAnnotations
