// Writes a report as its stored JSON document. The document is built by hand rather
// than through a generic JSON writer: the member order is fixed per record (ascending
// key order), so each record writes its keys as literals in that order, and the whole
// document goes into one reserved string, or, for a file, out in pieces through one
// small buffer.

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "talvenor/report_json.h"
#include "talvenor/utf8.h"

namespace talvenor {
namespace {

using Report = TalvenorReport;

// For each byte: 0 when it is copied as it is, otherwise the letter after the
// backslash of its escape ('u' for the \u00XX form).
constexpr std::array<char, 256> makeEscapeTable() {
  std::array<char, 256> table{};
  for (int c = 0; c < 0x20; ++c) {
    table[static_cast<std::size_t>(c)] = 'u';
  }
  table['\b'] = 'b';
  table['\f'] = 'f';
  table['\n'] = 'n';
  table['\r'] = 'r';
  table['\t'] = 't';
  table['"'] = '"';
  table['\\'] = '\\';
  table['/'] = '/';
  return table;
}
constexpr std::array<char, 256> kEscape = makeEscapeTable();

bool isAscii(std::string_view s) {
  unsigned char any = 0;
  for (const char c : s) {
    any = static_cast<unsigned char>(any | static_cast<unsigned char>(c));
  }
  return any < 0x80;
}

std::size_t sizeOf(const std::optional<std::string>& text) {
  return text ? text->size() : 0;
}

// A rough size of the document, so that the output is allocated once for most reports.
std::size_t estimateSize(const Report& report) {
  std::size_t size = 1024;
  for (const Report::Image& image : report.images) {
    size += 128 + image.path.size() + image.path.size() / 4 + sizeOf(image.buildID) +
            sizeOf(image.fileNotUsed);
  }
  for (const Report::Thread& thread : report.threads) {
    size += 160 + thread.registers.size() * 32;
    for (const Report::Frame& frame : thread.frames) {
      size += 80;
      for (const Report::Symbol& symbol : frame.symbols) {
        size += 64 + symbol.name.size() + (symbol.addedLater ? 18 : 0);
        if (symbol.file) {
          size += 24 + symbol.file->size() + symbol.file->size() / 4;
        }
      }
    }
  }
  for (const Report::Annotation& annotation : report.annotations) {
    size += 128 + annotation.image.size() + sizeOf(annotation.message) +
            sizeOf(annotation.message2) + sizeOf(annotation.signature);
  }
  if (report.crumbs) {
    for (const std::string& line : report.crumbs->lines) {
      size += 4 + line.size() + line.size() / 8;
    }
  }
  size += sizeOf(report.signature);
  if (report.process) {
    size += 512 + sizeOf(report.process->executablePath);
    if (report.process->commandLine) {
      for (const std::string& argument : *report.process->commandLine) {
        size += 4 + argument.size() + argument.size() / 8;
      }
    }
  }
  return size;
}

// Writes into one buffer, kept longer than the text so far: each piece asks for room
// for its longest form once and is then written byte by byte, with no bounds check or
// length update per byte. The buffer's size is its capacity; take() cuts it to the text.
//
// Given somewhere to put the text, the writer keeps only a piece of it: when the buffer
// is full, its text so far goes there and the buffer starts again.
class Writer {
 public:
  using Piece = std::function<void(std::string_view)>;

  explicit Writer(std::size_t capacity, Piece flush = nullptr) : flush_(std::move(flush)) {
    out_.resize(capacity);
  }

  // The whole text, where it was kept whole.
  std::string take() {
    out_.resize(used_);
    return std::move(out_);
  }

  // Hands on the text not yet handed on.
  void finish() {
    if (flush_ && used_ > 0) {
      flush_(std::string_view(out_.data(), used_));
    }
    used_ = 0;
  }

  // The pieces are mostly literals of a few bytes: inlined, each is a store or two.
  [[gnu::always_inline]] void raw(std::string_view text) {
    std::memcpy(room(text.size()), text.data(), text.size());
    used_ += text.size();
  }
  [[gnu::always_inline]] void raw(char c) {
    *room(1) = c;
    ++used_;
  }

  template <typename Integer>
  void integer(Integer value) {
    constexpr std::size_t kLongest = 24;
    char* at = room(kLongest);
    const auto result = std::to_chars(at, at + kLongest, value);
    used_ += static_cast<std::size_t>(result.ptr - at);
  }

  void boolean(bool value) { raw(value ? std::string_view("true") : std::string_view("false")); }

  // The shortest text that reads back to the same double. Two forms of that text are
  // changed so that a reader gets the value back: an integer too long for a 64-bit
  // integer is written in exponent form (readers take long digit runs as integers and
  // refuse those out of range), and negative zero keeps a fraction so it stays a double.
  void number(double value) {
    if (!std::isfinite(value)) {
      throw ReportEncodingError("the elapsed time is not a finite number");
    }
    char buffer[32];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
    if (text.find_first_of(".e") == std::string_view::npos) {
      const std::size_t digits = text.size() - (text.front() == '-' ? 1 : 0);
      if (digits >= 19) {
        result =
            std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
        text = std::string_view(buffer, static_cast<std::size_t>(result.ptr - buffer));
      } else if (text == "-0") {
        text = "-0.0";
      }
    }
    raw(text);
  }

  // A JSON string. Text that turns out not to be well-formed UTF-8 is written again,
  // repaired, so the document stays valid; that is rare, so the check waits until a
  // non-ASCII byte has been seen.
  void string(std::string_view text) {
    room(text.size() * 6 + 2);  // so that the text is not handed on before a rewrite
    const std::size_t start = used_;
    if (escaped(text) && !isValidUtf8(text)) {
      used_ = start;
      escaped(repairUtf8(text));
    }
  }

  // Upper-case hyphenated form, written straight from the bytes.
  void uuid(const UUID& id) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    char buffer[38];
    std::size_t n = 0;
    buffer[n++] = '"';
    for (std::size_t i = 0; i < id.bytes.size(); ++i) {
      if (i == 4 || i == 6 || i == 8 || i == 10) {
        buffer[n++] = '-';
      }
      buffer[n++] = kHex[id.bytes[i] >> 4];
      buffer[n++] = kHex[id.bytes[i] & 0xF];
    }
    buffer[n++] = '"';
    raw(std::string_view(buffer, n));
  }

  // "YYYY-MM-DDTHH:MM:SSZ" in UTC. The fraction of a second is dropped by rounding
  // toward the earlier second, so a time before 1970 does not move forward.
  void timestamp(Report::Timestamp time) {
    using namespace std::chrono;
    const auto seconds = floor<std::chrono::seconds>(time);
    const auto day = floor<days>(seconds);
    const year_month_day date(day);
    const hh_mm_ss clock(seconds - day);
    const int y = static_cast<int>(date.year());
    if (y < 0 || y > 9999) {
      throw ReportEncodingError("the capture time lies outside the years 0000 to 9999");
    }
    char buffer[] = "\"0000-00-00T00:00:00Z\"";
    const auto put = [&buffer](std::size_t at, unsigned value, std::size_t width) {
      for (std::size_t i = width; i > 0; --i) {
        buffer[at + i - 1] = static_cast<char>('0' + value % 10);
        value /= 10;
      }
    };
    put(1, static_cast<unsigned>(y), 4);
    put(6, static_cast<unsigned>(date.month()), 2);
    put(9, static_cast<unsigned>(date.day()), 2);
    put(12, static_cast<unsigned>(clock.hours().count()), 2);
    put(15, static_cast<unsigned>(clock.minutes().count()), 2);
    put(18, static_cast<unsigned>(clock.seconds().count()), 2);
    raw(std::string_view(buffer, 22));
  }

 private:
  // Room for `count` more bytes after the text; where they go.
  [[gnu::always_inline]] char* room(std::size_t count) {
    if (out_.size() - used_ < count) [[unlikely]] {
      grow(count);
    }
    return out_.data() + used_;
  }

  [[gnu::noinline]] void grow(std::size_t count) {
    if (flush_) {
      finish();
      if (out_.size() >= count) {
        return;
      }
    }
    out_.resize(std::max(out_.size() * 2, used_ + count));
  }

  // Writes the quoted, escaped text; returns whether any byte was not ASCII. Eight bytes
  // at a time are copied up to the first one that needs an escape, which the test on the
  // whole word finds exactly (its lowest marked byte is never a false alarm).
  bool escaped(std::string_view text) {
    static_assert(std::endian::native == std::endian::little);
    constexpr std::uint64_t kOnes = 0x0101010101010101;
    constexpr std::uint64_t kHighs = 0x8080808080808080;
    const auto anyZero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighs; };
    const char* data = text.data();
    const std::size_t size = text.size();
    // Every byte at its longest (\u00XX), and the quotes.
    char* const begin = room(size * 6 + 2);
    char* out = begin;
    std::uint64_t seen = 0;
    *out++ = '"';
    std::size_t i = 0;
    while (i < size) {
      if (size - i >= 8) {
        std::uint64_t word;
        std::memcpy(&word, data + i, 8);
        seen |= word;
        const std::uint64_t attention =
            ((word - kOnes * 0x20) & ~word & kHighs) | anyZero(word ^ (kOnes * '"')) |
            anyZero(word ^ (kOnes * '\\')) | anyZero(word ^ (kOnes * '/'));
        // All eight bytes are written; those from the first escaped one on are written
        // again.
        std::memcpy(out, &word, 8);
        const auto plain = static_cast<std::size_t>(std::countr_zero(attention) / 8);
        out += plain;
        i += plain;
        if (attention == 0) {
          continue;
        }
      }
      const auto c = static_cast<unsigned char>(data[i]);
      seen |= c;
      const char escape = kEscape[c];
      if (escape == 0) {
        *out++ = static_cast<char>(c);
      } else if (escape == 'u') {
        static constexpr char kHex[] = "0123456789abcdef";
        out[0] = '\\';
        out[1] = 'u';
        out[2] = '0';
        out[3] = '0';
        out[4] = kHex[c >> 4];
        out[5] = kHex[c & 0xF];
        out += 6;
      } else {
        out[0] = '\\';
        out[1] = escape;
        out += 2;
      }
      ++i;
    }
    *out++ = '"';
    used_ += static_cast<std::size_t>(out - begin);
    return (seen & kHighs) != 0;
  }

  Piece flush_;
  std::string out_;
  std::size_t used_ = 0;
};

// Each record writes its members in ascending key order; an absent optional writes
// nothing, not even its key.
class Encoder {
 public:
  explicit Encoder(Writer& writer, ToolDocument tool = {}) : w_(writer), tool_(tool) {}

  void document(const Report& r) {
    w_.raw("{\"annotations\":[");
    for (std::size_t i = 0; i < r.annotations.size(); ++i) {
      if (i != 0) {
        w_.raw(',');
      }
      annotation(r.annotations[i]);
    }
    w_.raw("],\"app\":");
    app(r.app);
    w_.raw(",\"capturedAt\":");
    w_.timestamp(r.capturedAt);
    if (r.crumbs) {
      w_.raw(",\"crumbs\":");
      crumbs(*r.crumbs);
    }
    w_.raw(",\"elapsedMilliseconds\":");
    w_.number(r.elapsedMilliseconds);
    w_.raw(",\"formatVersion\":");
    w_.integer(r.formatVersion);
    w_.raw(",\"id\":");
    w_.uuid(r.id);
    w_.raw(",\"images\":[");
    for (std::size_t i = 0; i < r.images.size(); ++i) {
      if (i != 0) {
        w_.raw(',');
      }
      image(r.images[i]);
    }
    w_.raw(']');
    if (r.memoryFootprintBytes) {
      w_.raw(",\"memoryFootprintBytes\":");
      w_.integer(*r.memoryFootprintBytes);
    }
    if (r.process) {
      w_.raw(",\"process\":");
      process(*r.process);
    }
    w_.raw(",\"reason\":");
    reason(r.reason);
    if (r.signature) {
      w_.raw(",\"signature\":");
      w_.string(*r.signature);
    }
    w_.raw(",\"threads\":[");
    for (std::size_t i = 0; i < r.threads.size(); ++i) {
      if (i != 0) {
        w_.raw(',');
      }
      thread(r.threads[i]);
    }
    w_.raw("]}");
  }

 private:
  // Members that precede the one required member end with a comma of their own.
  void app(const Report::App& a) {
    w_.raw('{');
    optionalLeading("\"build\":", a.build);
    optionalLeading("\"bundleID\":", a.bundleID);
    optionalLeading("\"executable\":", a.executable);
    w_.raw("\"osVersion\":");
    w_.string(a.osVersion);
    if (a.version) {
      w_.raw(",\"version\":");
      w_.string(*a.version);
    }
    w_.raw('}');
  }

  void optionalLeading(std::string_view key, const std::optional<std::string>& value) {
    if (value) {
      w_.raw(key);
      w_.string(*value);
      w_.raw(',');
    }
  }

  void optionalTrailing(std::string_view key, const std::optional<std::string>& value) {
    if (value) {
      w_.raw(key);
      w_.string(*value);
    }
  }

  void reason(const Report::Reason& r) {
    w_.raw("{\"codes\":[");
    for (std::size_t i = 0; i < r.codes.size(); ++i) {
      if (i != 0) {
        w_.raw(',');
      }
      w_.integer(r.codes[i]);
    }
    w_.raw("],\"exception\":");
    w_.integer(r.exception);
    w_.raw(",\"exceptionName\":");
    w_.string(r.exceptionName);
    if (r.resourceLimit) {
      const ResourceLimit& limit = *r.resourceLimit;
      w_.raw(",\"resourceLimit\":{\"flavor\":");
      w_.integer(limit.flavor());
      w_.raw(",\"name\":");
      w_.string(limit.name());
      w_.raw(",\"type\":");
      w_.integer(limit.type());
      w_.raw('}');
    }
    optionalTrailing(",\"signalName\":", r.signalName);
    if (r.terminationReason) {
      const TerminationReason& termination = *r.terminationReason;
      w_.raw(",\"terminationReason\":{\"code\":");
      w_.integer(termination.code());
      optionalTrailing(",\"codeName\":", termination.codeName());
      w_.raw(",\"namespace\":");
      w_.integer(termination.namespace_());
      w_.raw(",\"namespaceName\":");
      w_.string(termination.namespaceName());
      w_.raw('}');
    }
    w_.raw('}');
  }

  void image(const Report::Image& i) {
    w_.raw("{\"baseAddress\":");
    w_.integer(i.baseAddress);
    if (i.buildID) {
      if (!Report::Image::isBuildIDText(*i.buildID)) {
        throw ReportEncodingError(
            "an image's build id is not 1 to 64 bytes of lower-case hexadecimal");
      }
      w_.raw(",\"buildID\":");
      w_.string(*i.buildID);
    }
    if (i.fileDeleted) {
      w_.raw(",\"fileDeleted\":true");
    }
    if (i.fileNotUsed) {
      w_.raw(",\"fileNotUsed\":");
      w_.string(*i.fileNotUsed);
    }
    w_.raw(",\"path\":");
    w_.string(i.path);
    w_.raw(",\"size\":");
    w_.integer(i.size);
    if (i.uuid) {
      w_.raw(",\"uuid\":");
      w_.uuid(*i.uuid);
    }
    w_.raw('}');
  }

  void thread(const Report::Thread& t) {
    w_.raw("{\"frames\":[");
    for (std::size_t i = 0; i < t.frames.size(); ++i) {
      if (i != 0) {
        w_.raw(',');
      }
      frame(t.frames[i]);
    }
    w_.raw("],\"id\":");
    w_.integer(t.id);
    w_.raw(",\"index\":");
    w_.integer(t.index);
    w_.raw(",\"isCrashed\":");
    w_.boolean(t.isCrashed);
    optionalTrailing(",\"name\":", t.name);
    optionalTrailing(",\"queueName\":", t.queueName);
    w_.raw(",\"registers\":");
    registers(t.registers, false);
    if (tool_.registersHex) {
      w_.raw(",\"registersHex\":");
      registers(t.registers, true);
    }
    if (t.stackCut) {
      w_.raw(",\"stackCut\":true");
    }
    w_.raw('}');
  }

  // As numbers, or as "0x..." text.
  void registers(const std::map<std::string, std::uint64_t>& values, bool hex) {
    for (const auto& [name, value] : values) {
      if (!isAscii(name) && !isValidUtf8(name)) {
        registersRepaired(values, hex);
        return;
      }
    }
    registerObject(values, hex);
  }

  // Repair can change a name's place in the order, or make two names one (the first
  // in the original order is kept), so the repaired names are sorted afresh.
  void registersRepaired(const std::map<std::string, std::uint64_t>& values, bool hex) {
    std::map<std::string, std::uint64_t> repaired;
    for (const auto& [name, value] : values) {
      repaired.emplace(repairUtf8(name), value);
    }
    registerObject(repaired, hex);
  }

  void registerObject(const std::map<std::string, std::uint64_t>& values, bool hex) {
    w_.raw('{');
    bool first = true;
    for (const auto& [name, value] : values) {
      if (!first) {
        w_.raw(',');
      }
      first = false;
      w_.string(name);
      w_.raw(':');
      if (hex) {
        char text[24];
        std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
        w_.string(text);
      } else {
        w_.integer(value);
      }
    }
    w_.raw('}');
  }

  void frame(const Report::Frame& f) {
    w_.raw("{\"address\":");
    w_.integer(f.address);
    if (f.imageIndex) {
      w_.raw(",\"imageIndex\":");
      w_.integer(*f.imageIndex);
    }
    if (f.offsetInImage) {
      w_.raw(",\"offsetInImage\":");
      w_.integer(*f.offsetInImage);
    }
    w_.raw(",\"symbols\":[");
    for (std::size_t i = 0; i < f.symbols.size(); ++i) {
      if (i != 0) {
        w_.raw(',');
      }
      symbol(f.symbols[i]);
    }
    w_.raw("]}");
  }

  void symbol(const Report::Symbol& s) {
    w_.raw('{');
    if (s.addedLater) {
      w_.raw("\"addedLater\":true,");
    }
    optionalLeading("\"file\":", s.file);
    w_.raw("\"isInline\":");
    w_.boolean(s.isInline);
    if (s.line) {
      w_.raw(",\"line\":");
      w_.integer(*s.line);
    }
    w_.raw(",\"name\":");
    w_.string(s.name);
    w_.raw(",\"offset\":");
    w_.integer(s.offset);
    w_.raw('}');
  }

  void annotation(const Report::Annotation& a) {
    w_.raw("{\"abortCause\":");
    w_.integer(a.abortCause);
    w_.raw(",\"image\":");
    w_.string(a.image);
    optionalTrailing(",\"message\":", a.message);
    optionalTrailing(",\"message2\":", a.message2);
    optionalTrailing(",\"signature\":", a.signature);
    w_.raw('}');
  }

  template <typename Integer>
  void optionalInteger(std::string_view key, const std::optional<Integer>& value) {
    if (value) {
      w_.raw(key);
      w_.integer(*value);
    }
  }

  // The pid is the one required member; those before it end with a comma of their own.
  void process(const Report::Process& p) {
    w_.raw('{');
    if (p.commandLine) {
      w_.raw("\"commandLine\":[");
      for (std::size_t i = 0; i < p.commandLine->size(); ++i) {
        if (i != 0) {
          w_.raw(',');
        }
        w_.string((*p.commandLine)[i]);
      }
      w_.raw("],");
    }
    optionalLeading("\"executablePath\":", p.executablePath);
    if (p.namespacePid) {
      w_.raw("\"namespacePid\":");
      w_.integer(*p.namespacePid);
      w_.raw(',');
    }
    if (p.parentPid) {
      w_.raw("\"parentPid\":");
      w_.integer(*p.parentPid);
      w_.raw(',');
    }
    w_.raw("\"pid\":");
    w_.integer(p.pid);
    if (p.signal) {
      w_.raw(",\"signal\":");
      signal(*p.signal);
    }
    optionalInteger(",\"threadCount\":", p.threadCount);
    optionalInteger(",\"uid\":", p.uid);
    w_.raw('}');
  }

  void signal(const Report::Signal& s) {
    w_.raw('{');
    if (s.address) {
      w_.raw("\"address\":");
      w_.integer(*s.address);
      w_.raw(',');
    }
    w_.raw("\"code\":");
    w_.integer(s.code);
    optionalTrailing(",\"codeName\":", s.codeName);
    w_.raw(",\"name\":");
    w_.string(s.name);
    w_.raw(",\"number\":");
    w_.integer(s.number);
    optionalInteger(",\"senderPid\":", s.senderPid);
    optionalInteger(",\"senderUid\":", s.senderUid);
    w_.raw('}');
  }

  void crumbs(const Report::Crumbs& c) {
    w_.raw("{\"lines\":[");
    for (std::size_t i = 0; i < c.lines.size(); ++i) {
      if (i != 0) {
        w_.raw(',');
      }
      w_.string(c.lines[i]);
    }
    w_.raw(']');
    optionalTrailing(",\"runID\":", c.runID);
    optionalTrailing(",\"screen\":", c.screen);
    w_.raw('}');
  }

  Writer& w_;
  ToolDocument tool_;
};

// Pieces of about this size: large enough that handing one on costs little, small
// enough that the buffer's pages are touched once and reused.
constexpr std::size_t kPieceSize = 64 * 1024;

}  // namespace

std::string encodeReport(const TalvenorReport& report) {
  return encodeReport(report, ToolDocument{});
}

std::string encodeReport(const TalvenorReport& report, const ToolDocument& tool) {
  Writer writer(estimateSize(report) * (tool.registersHex ? 2 : 1));
  Encoder(writer, tool).document(report);
  return writer.take();
}

void encodeReport(const TalvenorReport& report,
                  const std::function<void(std::string_view piece)>& write) {
  Writer writer(kPieceSize, write);
  Encoder(writer).document(report);
  writer.finish();
}

}  // namespace talvenor
