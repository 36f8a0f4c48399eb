#include "talvenor/extension/crash_annotations.h"

#include "little_endian.h"
#include "talvenor/extension/macho_format.h"
#include "talvenor/extension/thread_walker.h"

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

}  // namespace

std::optional<Annotation> read(const MachOImage& image, std::string_view named) {
  return readFrom(image, named);
}

std::optional<Annotation> read(const ElfImage& image, std::string_view named) {
  return readFrom(image, named);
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
