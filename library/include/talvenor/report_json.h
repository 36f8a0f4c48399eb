#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "talvenor/report.h"

namespace talvenor {

// Raised when a report cannot be represented as a document (a non-finite elapsed
// time, a capture time outside the years 0000 to 9999, an image's build id that is not
// the text Image::buildIDText() makes).
class ReportEncodingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The report's stored JSON document: compact, members in ascending key order at every
// level, slashes escaped, integers exact over their whole range, the id as upper-case
// UUID text, the capture time as whole-second UTC ("2026-12-16T02:04:49Z"). The same
// report always gives the same bytes. Throws ReportEncodingError.
std::string encodeReport(const TalvenorReport& report);

// What a document written for other tools to read (`talvenor show --json`) adds to the
// stored one. A reader that takes every number as a double (JavaScript, jq) rounds a 64-bit
// register; `registersHex` gives each thread's registers again as text ("0x7ffd4e2a1b30"),
// beside the exact numbers.
struct ToolDocument {
  bool registersHex = false;
};

// The stored document with what `tool` asks for added, each in its place in key order.
std::string encodeReport(const TalvenorReport& report, const ToolDocument& tool);

// The same document in pieces of some tens of kilobytes, each handed to `write` as soon as
// it is ready, so that a large report goes to a file without being held whole. Throws
// ReportEncodingError, possibly after some pieces were handed on.
void encodeReport(const TalvenorReport& report,
                  const std::function<void(std::string_view piece)>& write);

// Reads a report document strictly: every required member must be present and of its
// form, optional members may be missing or null, unknown members are ignored whatever
// they hold, and any bad element rejects the whole document. The members a Linux capture
// adds (`process`, an image's `buildID`, `fileNotUsed` and `fileDeleted`, a thread's
// `stackCut`) are none of the document's own: one of another form is read as absent. An integer field takes only
// an integer within its range. The elapsed time takes any number: an integer beyond 64
// bits as the nearest double, a number past the double range as the largest finite
// double of its sign (so the report can be written again). Never throws.
std::optional<TalvenorReport> decodeReport(std::string_view document);

// The same, for bytes that already sit in a buffer with at least `capacity` readable
// bytes (capacity >= size), which saves a copy when the buffer has room for the
// parser's padding.
std::optional<TalvenorReport> decodeReport(const char* data, std::size_t size,
                                           std::size_t capacity);

}  // namespace talvenor
