// Reads a stored report document strictly. Every record is read by walking its
// object's members once and dispatching on the key, so member order does not matter
// and unknown members cost one key comparison chain. A required member is counted in
// a bit mask when it is read; a record whose mask is not full is missing one.
//
// Number forms come from the parser's own classification: a number written with a
// fraction or an exponent is a double and so fails every integer field; an integer
// outside the field's range fails the range check. A key that occurs twice is read
// both times, and the later occurrence is the one kept.
//
// The parser refuses a whole document over a well-formed number it cannot hold (an
// integer beyond 64 bits, a number past the double range), which would lose a report
// over an elapsed time or a member nobody reads. Such a document is parsed a second time
// with those numbers written as doubles (past the double range, the largest finite one
// of the sign, which the writer can write back): the elapsed time takes that value, an
// unknown member is skipped, and an integer field still refuses it for its exponent.
// Everything else in the document meets the parser unchanged, so it stays as strict.

#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <simdjson.h>

#include "json_big_numbers.h"
#include "talvenor/report_json.h"

namespace talvenor {
namespace {

using Report = TalvenorReport;
using simdjson::dom::array;
using simdjson::dom::element;
using simdjson::dom::object;

// A record's required members, one bit each, all set when every one was read.
class Required {
 public:
  explicit Required(unsigned count) : all_((1u << count) - 1) {}
  void mark(unsigned bit) { seen_ |= 1u << bit; }
  bool complete() const { return seen_ == all_; }

 private:
  unsigned all_;
  unsigned seen_ = 0;
};

// Value forms. Each returns false when the value does not have the field's form;
// null has none of these forms, which is what rejects a required member set to null.

bool read(element value, std::uint64_t& out) {
  return value.get_uint64().get(out) == simdjson::SUCCESS;
}

bool read(element value, std::int64_t& out) {
  return value.get_int64().get(out) == simdjson::SUCCESS;
}

bool read(element value, std::int32_t& out) {
  std::int64_t wide = 0;
  if (!read(value, wide) || wide < std::numeric_limits<std::int32_t>::min() ||
      wide > std::numeric_limits<std::int32_t>::max()) {
    return false;
  }
  out = static_cast<std::int32_t>(wide);
  return true;
}

bool read(element value, std::uint32_t& out) {
  std::uint64_t wide = 0;
  if (!read(value, wide) || wide > std::numeric_limits<std::uint32_t>::max()) {
    return false;
  }
  out = static_cast<std::uint32_t>(wide);
  return true;
}

// Any JSON number; integers are taken as doubles too.
bool read(element value, double& out) {
  return value.get_double().get(out) == simdjson::SUCCESS;
}

bool read(element value, bool& out) {
  return value.get_bool().get(out) == simdjson::SUCCESS;
}

bool read(element value, std::string& out) {
  std::string_view text;
  if (value.get_string().get(text) != simdjson::SUCCESS) {
    return false;
  }
  out.assign(text);
  return true;
}

bool read(element value, UUID& out) {
  std::string_view text;
  if (value.get_string().get(text) != simdjson::SUCCESS) {
    return false;
  }
  const std::optional<UUID> id = UUID::parse(text);
  if (!id) {
    return false;
  }
  out = *id;
  return true;
}

// Reads exactly `count` decimal digits at `at`.
bool digits(std::string_view text, std::size_t at, std::size_t count, unsigned& out) {
  unsigned value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') {
      return false;
    }
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  out = value;
  return true;
}

// "YYYY-MM-DDTHH:MM:SSZ", as written, optionally with a fraction of a second before
// the Z. A valid time that the in-memory time type cannot hold is refused rather
// than wrapped.
std::optional<Report::Timestamp> parseTimestamp(std::string_view text) {
  using namespace std::chrono;
  using Duration = Report::Timestamp::duration;
  if (text.size() < 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':' || text.back() != 'Z') {
    return std::nullopt;
  }
  unsigned y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  if (!digits(text, 0, 4, y) || !digits(text, 5, 2, mo) || !digits(text, 8, 2, d) ||
      !digits(text, 11, 2, h) || !digits(text, 14, 2, mi) || !digits(text, 17, 2, s)) {
    return std::nullopt;
  }
  std::int64_t fractionNanoseconds = 0;
  if (text.size() > 20) {
    // A fraction: a dot and at least one digit; digits past the ninth are dropped.
    if (text[19] != '.' || text.size() < 22) {
      return std::nullopt;
    }
    const std::string_view fraction = text.substr(20, text.size() - 21);
    std::int64_t scale = 100'000'000;
    for (const char c : fraction) {
      if (c < '0' || c > '9') {
        return std::nullopt;
      }
      fractionNanoseconds += (c - '0') * scale;
      scale /= 10;
    }
  }
  const year_month_day date{year{static_cast<int>(y)}, month{mo}, day{d}};
  if (!date.ok() || h > 23 || mi > 59 || s > 59) {
    return std::nullopt;
  }
  const std::int64_t seconds =
      static_cast<std::int64_t>(sys_days(date).time_since_epoch().count()) * 86400 + h * 3600 +
      mi * 60 + s;
  constexpr std::int64_t earliest = ceil<std::chrono::seconds>(Duration::min()).count();
  constexpr std::int64_t latest = floor<std::chrono::seconds>(Duration::max()).count();
  if (seconds < earliest || seconds > latest) {
    return std::nullopt;
  }
  const Duration whole = duration_cast<Duration>(std::chrono::seconds(seconds));
  const Duration fraction = duration_cast<Duration>(nanoseconds(fractionNanoseconds));
  if (whole > Duration::max() - fraction) {
    return std::nullopt;
  }
  return Report::Timestamp(whole + fraction);
}

bool read(element value, Report::Timestamp& out) {
  std::string_view text;
  if (value.get_string().get(text) != simdjson::SUCCESS) {
    return false;
  }
  const std::optional<Report::Timestamp> time = parseTimestamp(text);
  if (!time) {
    return false;
  }
  out = *time;
  return true;
}

bool readBuildID(element value, std::optional<std::string>& out) {
  if (value.is_null()) {
    out.reset();
    return true;
  }
  std::string_view text;
  if (value.get_string().get(text) != simdjson::SUCCESS || !Report::Image::isBuildIDText(text)) {
    return false;
  }
  out.emplace(text);
  return true;
}

bool read(element value, std::map<std::string, std::uint64_t>& out) {
  object members;
  if (value.get_object().get(members) != simdjson::SUCCESS) {
    return false;
  }
  out.clear();
  for (const simdjson::dom::key_value_pair member : members) {
    std::uint64_t number = 0;
    if (!read(member.value, number)) {
      return false;
    }
    out.insert_or_assign(out.end(), std::string(member.key), number);
  }
  return true;
}

// Records and lists, declared ahead because they nest.
bool read(element value, Report::App& out);
bool read(element value, Report::Reason& out);
bool read(element value, Report::Image& out);
bool read(element value, Report::Symbol& out);
bool read(element value, Report::Frame& out);
bool read(element value, Report::Thread& out);
bool read(element value, Report::Annotation& out);
bool read(element value, Report::Crumbs& out);
bool read(element value, Report::Signal& out);
bool read(element value, Report::Process& out);
template <typename T>
bool read(element value, std::vector<T>& out);

// An optional member: null leaves it absent, anything else must have the form.
template <typename T>
bool readOptional(element value, std::optional<T>& out) {
  if (value.is_null()) {
    out.reset();
    return true;
  }
  out.emplace();
  return read(value, *out);
}

bool read(element value, Report::App& out) {
  object members;
  if (value.get_object().get(members) != simdjson::SUCCESS) {
    return false;
  }
  Required required(1);
  for (const simdjson::dom::key_value_pair member : members) {
    const std::string_view key = member.key;
    bool ok = true;
    if (key == "bundleID") {
      ok = readOptional(member.value, out.bundleID);
    } else if (key == "version") {
      ok = readOptional(member.value, out.version);
    } else if (key == "build") {
      ok = readOptional(member.value, out.build);
    } else if (key == "executable") {
      ok = readOptional(member.value, out.executable);
    } else if (key == "osVersion") {
      ok = read(member.value, out.osVersion);
      required.mark(0);
    }
    if (!ok) {
      return false;
    }
  }
  return required.complete();
}

bool readTermination(element value, std::optional<TerminationReason>& out) {
  if (value.is_null()) {
    out.reset();
    return true;
  }
  object members;
  if (value.get_object().get(members) != simdjson::SUCCESS) {
    return false;
  }
  std::uint32_t nameSpace = 0;
  std::uint64_t code = 0;
  std::string namespaceName;
  std::optional<std::string> codeName;
  Required required(3);
  for (const simdjson::dom::key_value_pair member : members) {
    const std::string_view key = member.key;
    bool ok = true;
    if (key == "namespace") {
      ok = read(member.value, nameSpace);
      required.mark(0);
    } else if (key == "code") {
      ok = read(member.value, code);
      required.mark(1);
    } else if (key == "namespaceName") {
      ok = read(member.value, namespaceName);
      required.mark(2);
    } else if (key == "codeName") {
      ok = readOptional(member.value, codeName);
    }
    if (!ok) {
      return false;
    }
  }
  if (!required.complete()) {
    return false;
  }
  out = TerminationReason::stored(nameSpace, code, std::move(namespaceName), std::move(codeName));
  return true;
}

bool readResourceLimit(element value, std::optional<ResourceLimit>& out) {
  if (value.is_null()) {
    out.reset();
    return true;
  }
  object members;
  if (value.get_object().get(members) != simdjson::SUCCESS) {
    return false;
  }
  std::int64_t type = 0;
  std::int64_t flavor = 0;
  std::string name;
  Required required(3);
  for (const simdjson::dom::key_value_pair member : members) {
    const std::string_view key = member.key;
    bool ok = true;
    if (key == "type") {
      ok = read(member.value, type);
      required.mark(0);
    } else if (key == "flavor") {
      ok = read(member.value, flavor);
      required.mark(1);
    } else if (key == "name") {
      ok = read(member.value, name);
      required.mark(2);
    }
    if (!ok) {
      return false;
    }
  }
  if (!required.complete()) {
    return false;
  }
  out = ResourceLimit::stored(type, flavor, std::move(name));
  return true;
}

bool read(element value, Report::Reason& out) {
  object members;
  if (value.get_object().get(members) != simdjson::SUCCESS) {
    return false;
  }
  Required required(3);
  for (const simdjson::dom::key_value_pair member : members) {
    const std::string_view key = member.key;
    bool ok = true;
    if (key == "exception") {
      ok = read(member.value, out.exception);
      required.mark(0);
    } else if (key == "codes") {
      ok = read(member.value, out.codes);
      required.mark(1);
    } else if (key == "exceptionName") {
      ok = read(member.value, out.exceptionName);
      required.mark(2);
    } else if (key == "signalName") {
      ok = readOptional(member.value, out.signalName);
    } else if (key == "terminationReason") {
      ok = readTermination(member.value, out.terminationReason);
    } else if (key == "resourceLimit") {
      ok = readResourceLimit(member.value, out.resourceLimit);
    }
    if (!ok) {
      return false;
    }
  }
  return required.complete();
}

bool read(element value, Report::Image& out) {
  object members;
  if (value.get_object().get(members) != simdjson::SUCCESS) {
    return false;
  }
  Required required(3);
  for (const simdjson::dom::key_value_pair member : members) {
    const std::string_view key = member.key;
    bool ok = true;
    if (key == "path") {
      ok = read(member.value, out.path);
      required.mark(0);
    } else if (key == "uuid") {
      ok = readOptional(member.value, out.uuid);
    } else if (key == "buildID") {
      // These are no members of the document's own: one of another form is read as absent.
      if (!readBuildID(member.value, out.buildID)) {
        out.buildID.reset();
      }
    } else if (key == "fileNotUsed") {
      if (!readOptional(member.value, out.fileNotUsed)) {
        out.fileNotUsed.reset();
      }
    } else if (key == "fileDeleted") {
      if (member.value.get_bool().get(out.fileDeleted) != simdjson::SUCCESS) {
        out.fileDeleted = false;
      }
    } else if (key == "baseAddress") {
      ok = read(member.value, out.baseAddress);
      required.mark(1);
    } else if (key == "size") {
      ok = read(member.value, out.size);
      required.mark(2);
    }
    if (!ok) {
      return false;
    }
  }
  return required.complete();
}

bool read(element value, Report::Symbol& out) {
  object members;
  if (value.get_object().get(members) != simdjson::SUCCESS) {
    return false;
  }
  Required required(3);
  for (const simdjson::dom::key_value_pair member : members) {
    const std::string_view key = member.key;
    bool ok = true;
    if (key == "name") {
      ok = read(member.value, out.name);
      required.mark(0);
    } else if (key == "offset") {
      ok = read(member.value, out.offset);
      required.mark(1);
    } else if (key == "file") {
      ok = readOptional(member.value, out.file);
    } else if (key == "line") {
      ok = readOptional(member.value, out.line);
    } else if (key == "isInline") {
      ok = read(member.value, out.isInline);
      required.mark(2);
    } else if (key == "addedLater") {
      // Optional: null or missing is false, anything but a boolean a bad element.
      out.addedLater = false;
      ok = member.value.is_null() || read(member.value, out.addedLater);
    }
    if (!ok) {
      return false;
    }
  }
  return required.complete();
}

bool read(element value, Report::Frame& out) {
  object members;
  if (value.get_object().get(members) != simdjson::SUCCESS) {
    return false;
  }
  Required required(2);
  for (const simdjson::dom::key_value_pair member : members) {
    const std::string_view key = member.key;
    bool ok = true;
    if (key == "address") {
      ok = read(member.value, out.address);
      required.mark(0);
    } else if (key == "imageIndex") {
      ok = readOptional(member.value, out.imageIndex);
    } else if (key == "offsetInImage") {
      ok = readOptional(member.value, out.offsetInImage);
    } else if (key == "symbols") {
      ok = read(member.value, out.symbols);
      required.mark(1);
    }
    if (!ok) {
      return false;
    }
  }
  return required.complete();
}

bool read(element value, Report::Thread& out) {
  object members;
  if (value.get_object().get(members) != simdjson::SUCCESS) {
    return false;
  }
  Required required(5);
  for (const simdjson::dom::key_value_pair member : members) {
    const std::string_view key = member.key;
    bool ok = true;
    if (key == "index") {
      ok = read(member.value, out.index);
      required.mark(0);
    } else if (key == "id") {
      ok = read(member.value, out.id);
      required.mark(1);
    } else if (key == "name") {
      ok = readOptional(member.value, out.name);
    } else if (key == "queueName") {
      ok = readOptional(member.value, out.queueName);
    } else if (key == "isCrashed") {
      ok = read(member.value, out.isCrashed);
      required.mark(2);
    } else if (key == "frames") {
      ok = read(member.value, out.frames);
      required.mark(3);
    } else if (key == "registers") {
      ok = read(member.value, out.registers);
      required.mark(4);
    } else if (key == "stackCut") {
      // Written only when true; absent, null or of another form is false.
      if (member.value.is_null() || !read(member.value, out.stackCut)) {
        out.stackCut = false;
      }
    }
    if (!ok) {
      return false;
    }
  }
  return required.complete();
}

bool read(element value, Report::Annotation& out) {
  object members;
  if (value.get_object().get(members) != simdjson::SUCCESS) {
    return false;
  }
  Required required(2);
  for (const simdjson::dom::key_value_pair member : members) {
    const std::string_view key = member.key;
    bool ok = true;
    if (key == "image") {
      ok = read(member.value, out.image);
      required.mark(0);
    } else if (key == "message") {
      ok = readOptional(member.value, out.message);
    } else if (key == "message2") {
      ok = readOptional(member.value, out.message2);
    } else if (key == "signature") {
      ok = readOptional(member.value, out.signature);
    } else if (key == "abortCause") {
      ok = read(member.value, out.abortCause);
      required.mark(1);
    }
    if (!ok) {
      return false;
    }
  }
  return required.complete();
}

bool read(element value, Report::Crumbs& out) {
  object members;
  if (value.get_object().get(members) != simdjson::SUCCESS) {
    return false;
  }
  Required required(1);
  for (const simdjson::dom::key_value_pair member : members) {
    const std::string_view key = member.key;
    bool ok = true;
    if (key == "runID") {
      ok = readOptional(member.value, out.runID);
    } else if (key == "screen") {
      ok = readOptional(member.value, out.screen);
    } else if (key == "lines") {
      ok = read(member.value, out.lines);
      required.mark(0);
    }
    if (!ok) {
      return false;
    }
  }
  return required.complete();
}

bool read(element value, Report::Signal& out) {
  object members;
  if (value.get_object().get(members) != simdjson::SUCCESS) {
    return false;
  }
  Required required(3);
  for (const simdjson::dom::key_value_pair member : members) {
    const std::string_view key = member.key;
    bool ok = true;
    if (key == "number") {
      ok = read(member.value, out.number);
      required.mark(0);
    } else if (key == "name") {
      ok = read(member.value, out.name);
      required.mark(1);
    } else if (key == "code") {
      ok = read(member.value, out.code);
      required.mark(2);
    } else if (key == "codeName") {
      ok = readOptional(member.value, out.codeName);
    } else if (key == "address") {
      ok = readOptional(member.value, out.address);
    } else if (key == "senderPid") {
      ok = readOptional(member.value, out.senderPid);
    } else if (key == "senderUid") {
      ok = readOptional(member.value, out.senderUid);
    }
    if (!ok) {
      return false;
    }
  }
  return required.complete();
}

bool read(element value, Report::Process& out) {
  object members;
  if (value.get_object().get(members) != simdjson::SUCCESS) {
    return false;
  }
  Required required(1);
  for (const simdjson::dom::key_value_pair member : members) {
    const std::string_view key = member.key;
    bool ok = true;
    if (key == "pid") {
      ok = read(member.value, out.pid);
      required.mark(0);
    } else if (key == "namespacePid") {
      ok = readOptional(member.value, out.namespacePid);
    } else if (key == "parentPid") {
      ok = readOptional(member.value, out.parentPid);
    } else if (key == "uid") {
      ok = readOptional(member.value, out.uid);
    } else if (key == "commandLine") {
      ok = readOptional(member.value, out.commandLine);
    } else if (key == "executablePath") {
      ok = readOptional(member.value, out.executablePath);
    } else if (key == "threadCount") {
      ok = readOptional(member.value, out.threadCount);
    } else if (key == "signal") {
      ok = readOptional(member.value, out.signal);
    }
    if (!ok) {
      return false;
    }
  }
  return required.complete();
}

// A list: an array whose every element has the element's form.
template <typename T>
bool read(element value, std::vector<T>& out) {
  array elements;
  if (value.get_array().get(elements) != simdjson::SUCCESS) {
    return false;
  }
  out.clear();
  out.reserve(elements.size());
  for (const element item : elements) {
    if (!read(item, out.emplace_back())) {
      return false;
    }
  }
  return true;
}

std::optional<Report> readReport(element value) {
  object members;
  if (value.get_object().get(members) != simdjson::SUCCESS) {
    return std::nullopt;
  }
  std::int64_t formatVersion = 0;
  UUID id;
  Report::Timestamp capturedAt;
  Report::App app;
  Report::Reason reason;
  std::vector<Report::Image> images;
  std::vector<Report::Thread> threads;
  std::vector<Report::Annotation> annotations;
  std::optional<Report::Crumbs> crumbs;
  double elapsedMilliseconds = 0;
  std::optional<std::uint64_t> memoryFootprintBytes;
  std::optional<Report::Process> process;
  std::optional<std::string> signature;

  Required required(9);
  for (const simdjson::dom::key_value_pair member : members) {
    const std::string_view key = member.key;
    bool ok = true;
    if (key == "formatVersion") {
      ok = read(member.value, formatVersion);
      required.mark(0);
    } else if (key == "id") {
      ok = read(member.value, id);
      required.mark(1);
    } else if (key == "capturedAt") {
      ok = read(member.value, capturedAt);
      required.mark(2);
    } else if (key == "app") {
      app = {};
      ok = read(member.value, app);
      required.mark(3);
    } else if (key == "reason") {
      reason = {};
      ok = read(member.value, reason);
      required.mark(4);
    } else if (key == "images") {
      ok = read(member.value, images);
      required.mark(5);
    } else if (key == "threads") {
      ok = read(member.value, threads);
      required.mark(6);
    } else if (key == "annotations") {
      ok = read(member.value, annotations);
      required.mark(7);
    } else if (key == "crumbs") {
      ok = readOptional(member.value, crumbs);
    } else if (key == "elapsedMilliseconds") {
      ok = read(member.value, elapsedMilliseconds);
      required.mark(8);
    } else if (key == "memoryFootprintBytes") {
      ok = readOptional(member.value, memoryFootprintBytes);
    } else if (key == "process") {
      // Not a member of the document's own: one of another form is read as absent.
      if (!readOptional(member.value, process)) {
        process.reset();
      }
    } else if (key == "signature") {
      // Made from the rest of the document: one of another form is read as absent.
      if (!readOptional(member.value, signature)) {
        signature.reset();
      }
    }
    if (!ok) {
      return std::nullopt;
    }
  }
  if (!required.complete()) {
    return std::nullopt;
  }
  Report report(id, capturedAt, std::move(app), std::move(reason), std::move(images),
                std::move(threads), std::move(annotations), std::move(crumbs), elapsedMilliseconds,
                memoryFootprintBytes);
  report.formatVersion = formatVersion;
  report.process = std::move(process);
  report.signature = std::move(signature);
  return report;
}

// One parser per thread: it keeps its buffers from one document to the next, so a
// listing of many reports allocates them once.
simdjson::dom::parser& threadParser() {
  thread_local simdjson::dom::parser parser;
  return parser;
}

// The parser reads past the end in wide blocks; without room for that in the caller's
// buffer it copies the bytes into a padded buffer of its own.
simdjson::error_code parse(const char* data, std::size_t size, std::size_t capacity,
                           element& root) {
  const bool padded = capacity >= size && capacity - size >= simdjson::SIMDJSON_PADDING;
  return threadParser().parse(data, size, !padded).get(root);
}

}  // namespace

std::optional<TalvenorReport> decodeReport(const char* data, std::size_t size,
                                           std::size_t capacity) {
  if (data == nullptr || size == 0) {
    return std::nullopt;
  }
  try {
    element root;
    simdjson::error_code error = parse(data, size, capacity, root);
    // The parser reports a number it cannot hold as it reports a malformed one; a second
    // reading with such numbers as doubles tells the two apart.
    if (error == simdjson::NUMBER_ERROR) {
      if (const auto withDoubles = detail::withBigNumbersAsDoubles({data, size})) {
        error = parse(withDoubles->data(), withDoubles->size(), withDoubles->capacity(), root);
      }
    }
    if (error != simdjson::SUCCESS) {
      return std::nullopt;
    }
    return readReport(root);
  } catch (...) {
    // Only allocation can throw here; a document too large to hold is refused like
    // any other.
    return std::nullopt;
  }
}

std::optional<TalvenorReport> decodeReport(std::string_view document) {
  return decodeReport(document.data(), document.size(), document.size());
}

}  // namespace talvenor
