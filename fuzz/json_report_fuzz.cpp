// Report documents as the store reads them back: any bytes must decode or be refused
// without harm, and whatever decodes must survive encoding. For an accepted document,
// encode -> decode gives the same record (the capture time cut to whole seconds, as
// stored) and encoding that record again gives the same bytes.

#include <bit>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "fuzz_support.h"
#include "talvenor/report.h"
#include "talvenor/report_json.h"

namespace {

using talvenor::TalvenorReport;
using talvenor::fuzz::require;
using Report = TalvenorReport;

// Field by field, for the records that have no equality of their own.
bool same(const Report::Frame& a, const Report::Frame& b);
bool same(const Report::Thread& a, const Report::Thread& b);
bool same(const Report::Annotation& a, const Report::Annotation& b);

bool same(const Report::App& a, const Report::App& b) {
  return std::tie(a.bundleID, a.version, a.build, a.executable, a.osVersion) ==
         std::tie(b.bundleID, b.version, b.build, b.executable, b.osVersion);
}

bool same(const Report::Reason& a, const Report::Reason& b) {
  return std::tie(a.exception, a.codes, a.exceptionName, a.signalName, a.terminationReason,
                  a.resourceLimit) == std::tie(b.exception, b.codes, b.exceptionName, b.signalName,
                                               b.terminationReason, b.resourceLimit);
}

bool same(const Report::Image& a, const Report::Image& b) {
  return std::tie(a.path, a.uuid, a.baseAddress, a.size) ==
         std::tie(b.path, b.uuid, b.baseAddress, b.size);
}

bool same(const Report::Symbol& a, const Report::Symbol& b) {
  return std::tie(a.name, a.offset, a.file, a.line, a.isInline) ==
         std::tie(b.name, b.offset, b.file, b.line, b.isInline);
}

template <typename T>
bool sameList(const std::vector<T>& a, const std::vector<T>& b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!same(a[i], b[i])) {
      return false;
    }
  }
  return true;
}

bool same(const Report::Frame& a, const Report::Frame& b) {
  return std::tie(a.address, a.imageIndex, a.offsetInImage) ==
             std::tie(b.address, b.imageIndex, b.offsetInImage) &&
         sameList(a.symbols, b.symbols);
}

bool same(const Report::Thread& a, const Report::Thread& b) {
  return std::tie(a.index, a.id, a.name, a.queueName, a.isCrashed, a.registers) ==
             std::tie(b.index, b.id, b.name, b.queueName, b.isCrashed, b.registers) &&
         sameList(a.frames, b.frames);
}

bool same(const Report::Annotation& a, const Report::Annotation& b) {
  return std::tie(a.image, a.message, a.message2, a.signature, a.abortCause) ==
         std::tie(b.image, b.message, b.message2, b.signature, b.abortCause);
}

// `stored` is `original` after a trip through its document.
bool sameAfterStoring(const Report& original, const Report& stored) {
  const auto wholeSeconds = std::chrono::floor<std::chrono::seconds>(original.capturedAt);
  return original.formatVersion == stored.formatVersion && original.id == stored.id &&
         wholeSeconds == stored.capturedAt && same(original.app, stored.app) &&
         same(original.reason, stored.reason) && sameList(original.images, stored.images) &&
         sameList(original.threads, stored.threads) &&
         sameList(original.annotations, stored.annotations) && original.crumbs == stored.crumbs &&
         std::bit_cast<std::uint64_t>(original.elapsedMilliseconds) ==
             std::bit_cast<std::uint64_t>(stored.elapsedMilliseconds) &&
         original.memoryFootprintBytes == stored.memoryFootprintBytes;
}

// The derived values must cope with any record a document can hold (several crashed
// threads, image indexes out of range, odd codes).
void touchDerivedValues(const Report& report) {
  (void)report.crashedThread();
  (void)report.headline();
  for (const Report::Image& image : report.images) {
    (void)image.name();
  }
  if (const auto termination = report.reason.termination()) {
    (void)termination->name();
    (void)termination->signalName();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view document(reinterpret_cast<const char*>(data), size);
  const auto decoded = talvenor::decodeReport(document);
  // The store's own road: the bytes in a buffer with room for the parser's padding, which
  // it may read past the end but must not take for part of the document.
  std::string padded(document);
  const std::size_t capacity = padded.size() + 64;
  padded.resize(capacity, '}');
  const auto inPlace = talvenor::decodeReport(padded.data(), size, capacity);
  require(inPlace.has_value() == decoded.has_value(), "the padding changed the verdict");
  if (!decoded) {
    return 0;
  }
  touchDerivedValues(*decoded);

  std::string encoded;
  try {
    encoded = talvenor::encodeReport(*decoded);
  } catch (const talvenor::ReportEncodingError&) {
    require(false, "a decoded report cannot be encoded");
  }
  require(talvenor::encodeReport(*inPlace) == encoded, "the padding changed the report");
  const auto stored = talvenor::decodeReport(encoded);
  require(stored.has_value(), "an encoded report does not decode");
  require(sameAfterStoring(*decoded, *stored), "encode -> decode changed the report");
  require(talvenor::encodeReport(*stored) == encoded, "encoding is not stable");
  return 0;
}
