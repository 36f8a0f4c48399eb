/*
 * Turns protocol messages into length-prefixed byte strings and back. Each encoder fills a Writer
 * and takes the bytes with finish(). On the other side MessageReader::next() waits until a whole
 * message lies in its buffer and passes the body to decode(), which pulls the fields out through a
 * Reader. Nothing on the wire names a field, so an encoder and its case in decode() must keep the
 * same fields in the same order and change together.
 */
#include "protocol.h"

#include <algorithm>

namespace talvenor::symbolication::protocol {
namespace {

// The first byte of each body; decode() chooses the field layout by it alone.
constexpr char kHello = 'H';
constexpr char kRequest = 'Q';
constexpr char kStarted = 'S';
constexpr char kReply = 'A';
constexpr char kPrepare = 'P';

// A frame's optional parts and its kind, as bits of one byte.
constexpr std::uint8_t kInline = 1;
// A bit says that the part follows the flags byte. An inline frame with a line but no file carries
// 1 | 4 = 5.
constexpr std::uint8_t kHasFile = 2;
constexpr std::uint8_t kHasLine = 4;

// The fewest bytes an address list and a frame take: what a count may claim at most is
// bounded by the bytes that remain.
constexpr std::size_t kMinListBytes = 4;
// The symbol's length, its offset and the flags byte: 13 bytes for a frame with an empty symbol
// and neither file nor line.
constexpr std::size_t kMinFrameBytes = 4 + 8 + 1;

class Writer {
 public:
  Writer() { bytes_.resize(4); }  // the length, written last

  void u8(std::uint8_t value) { bytes_.push_back(static_cast<char>(value)); }
  void u32(std::uint32_t value) { little(value, 4); }
  void u64(std::uint64_t value) { little(value, 8); }
  void text(std::string_view value) {
    u32(static_cast<std::uint32_t>(value.size()));
    bytes_.append(value);
  }

  // Callable only on an rvalue, because it moves the bytes out and leaves the writer spent. The
  // length leaves out its own four bytes: a hello has a body of 1 + 4 = 5 bytes, so 5 is written
  // in front and 9 bytes go out.
  std::string finish() && {
    const auto length = static_cast<std::uint32_t>(bytes_.size() - 4);
    for (std::size_t i = 0; i < 4; ++i) {
      bytes_[i] = static_cast<char>((length >> (8 * i)) & 0xFF);
    }
    return std::move(bytes_);
  }

 private:
  // Shifting, rather than copying memory, gives the same bytes on any host: 0x0102 in four bytes
  // becomes 02 01 00 00.
  void little(std::uint64_t value, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
      bytes_.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    }
  }

  std::string bytes_;
};

// Reads fields off a message body; once a read runs past the end every later one fails
// too, and ok() says so.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}

  bool ok() const { return ok_; }
  bool atEnd() const { return ok_ && offset_ == bytes_.size(); }
  // Zero after a failure, so that size checks made against it fail as well.
  std::size_t remaining() const { return ok_ ? bytes_.size() - offset_ : 0; }

  std::uint8_t u8() { return static_cast<std::uint8_t>(little(1)); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(little(4)); }
  std::uint64_t u64() { return little(8); }
  std::string text() {
    const std::uint32_t size = u32();
    // The claimed length is checked before the copy, so a false one allocates nothing. A length of
    // zero is a valid, empty text.
    if (!ok_ || size > remaining()) {
      ok_ = false;
      return {};
    }
    std::string value(bytes_.substr(offset_, size));
    offset_ += size;
    return value;
  }
  // A count of items of at least `itemBytes` each, which the rest of the body must hold.
  std::uint32_t count(std::size_t itemBytes) {
    const std::uint32_t value = u32();
    // Dividing avoids the overflow that multiplying the count could bring. With 40 bytes left and
    // 13 per frame, 3 is accepted and 4 fails the reader.
    if (ok_ && value > remaining() / itemBytes) {
      ok_ = false;
    }
    // Zero on failure lets callers pass the result straight to resize().
    return ok_ ? value : 0;
  }

 private:
  std::uint64_t little(std::size_t size) {
    if (!ok_ || remaining() < size) {
      ok_ = false;
      return 0;
    }
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < size; ++i) {
      // Without the cast to unsigned char, a byte of 0x80 or more could be sign-extended and set
      // all the higher bits.
      value |= std::uint64_t{static_cast<unsigned char>(bytes_[offset_ + i])} << (8 * i);
    }
    offset_ += size;
    return value;
  }

  std::string_view bytes_;
  std::size_t offset_ = 0;
  bool ok_ = true;
};

// Decodes one body without its length. The cases read on without checking each field, since a
// failed Reader yields zeros and empty texts; the atEnd() check after the switch catches them all.
// An empty body reads as kind 0, which matches no case and is refused.
std::optional<Message> decode(std::string_view body) {
  Reader reader(body);
  Message message;
  switch (static_cast<char>(reader.u8())) {
    case kHello:
      message.kind = Message::Kind::kHello;
      message.version = reader.u32();
      break;
    case kStarted:
      message.kind = Message::Kind::kStarted;
      message.started = reader.u64();
      break;
    case kRequest: {
      message.kind = Message::Kind::kRequest;
      Request& request = message.request;
      request.id = reader.u64();
      request.wantsAnswers = reader.u8() != 0;
      request.file = reader.text();
      request.addresses.resize(reader.count(8));
      for (std::uint64_t& address : request.addresses) {
        address = reader.u64();
      }
      break;
    }
    case kReply: {
      message.kind = Message::Kind::kReply;
      Reply& reply = message.reply;
      reply.id = reader.u64();
      // Even an empty list of frames takes the four bytes of its own count, hence the minimum used
      // here.
      reply.answers.resize(reader.count(kMinListBytes));
      for (std::vector<SymbolicatedFrame>& frames : reply.answers) {
        frames.resize(reader.count(kMinFrameBytes));
        for (SymbolicatedFrame& frame : frames) {
          frame.symbol = reader.text();
          frame.symbolOffset = reader.u64();
          const std::uint8_t flags = reader.u8();
          frame.isInline = (flags & kInline) != 0;
          // The file comes before the line, as encode() writes them; a part whose bit is clear
          // takes no bytes and stays unset.
          if ((flags & kHasFile) != 0) {
            frame.sourceFile = reader.text();
          }
          if ((flags & kHasLine) != 0) {
            frame.sourceLine = static_cast<std::int64_t>(reader.u64());
          }
        }
      }
      break;
    }
    case kPrepare: {
      message.kind = Message::Kind::kPrepare;
      const std::uint32_t count = reader.count(kMinListBytes);
      // The body's size alone would let millions of empty names through, so the count has a limit
      // of its own. encodePrepare() stays within it.
      if (count > kMaxPreparedFiles) {
        return std::nullopt;
      }
      message.prepare.resize(count);
      for (std::string& file : message.prepare) {
        file = reader.text();
      }
      break;
    }
    default:
      return std::nullopt;
  }
  // Fails both for a body that ended too early and for one with bytes left over.
  if (!reader.atEnd()) {
    return std::nullopt;
  }
  return message;
}

}  // namespace

std::string encodeHello() {
  Writer writer;
  writer.u8(kHello);
  writer.u32(kVersion);
  return std::move(writer).finish();
}

std::string encodeStarted(std::uint64_t id) {
  Writer writer;
  writer.u8(kStarted);
  writer.u64(id);
  return std::move(writer).finish();
}

std::string encode(const Request& request) {
  Writer writer;
  writer.u8(kRequest);
  writer.u64(request.id);
  writer.u8(request.wantsAnswers ? 1 : 0);
  writer.text(request.file);
  writer.u32(static_cast<std::uint32_t>(request.addresses.size()));
  for (const std::uint64_t address : request.addresses) {
    writer.u64(address);
  }
  return std::move(writer).finish();
}

std::string encode(const Reply& reply) {
  Writer writer;
  writer.u8(kReply);
  writer.u64(reply.id);
  writer.u32(static_cast<std::uint32_t>(reply.answers.size()));
  for (const std::vector<SymbolicatedFrame>& frames : reply.answers) {
    writer.u32(static_cast<std::uint32_t>(frames.size()));
    for (const SymbolicatedFrame& frame : frames) {
      writer.text(frame.symbol);
      writer.u64(frame.symbolOffset);
      writer.u8(static_cast<std::uint8_t>((frame.isInline ? kInline : 0) |
                                          (frame.sourceFile ? kHasFile : 0) |
                                          (frame.sourceLine ? kHasLine : 0)));
      if (frame.sourceFile) {
        writer.text(*frame.sourceFile);
      }
      if (frame.sourceLine) {
        // The cast keeps the bit pattern, and decode() casts back, so a negative line would
        // survive the trip.
        writer.u64(static_cast<std::uint64_t>(*frame.sourceLine));
      }
    }
  }
  return std::move(writer).finish();
}

std::string encodePrepare(const std::vector<std::string>& files) {
  Writer writer;
  writer.u8(kPrepare);
  // Names past the limit are dropped without notice, the first ones kept: of 100 files, 64 are
  // sent. More would make decode() refuse the whole message.
  const std::size_t count = std::min(files.size(), kMaxPreparedFiles);
  writer.u32(static_cast<std::uint32_t>(count));
  for (std::size_t i = 0; i < count; ++i) {
    writer.text(files[i]);
  }
  return std::move(writer).finish();
}

// An empty result means either that more bytes are needed or that the stream is broken; only
// broken() tells which. Call it until it returns nothing, as one add() may bring several messages.
std::optional<Message> MessageReader::next() {
  if (broken_) {
    return std::nullopt;
  }
  // Cannot wrap: offset_ moves only past messages that lie wholly in the buffer.
  const std::size_t available = buffer_.size() - offset_;
  if (available < 4) {
    return std::nullopt;
  }
  Reader header(std::string_view(buffer_).substr(offset_, 4));
  const std::uint32_t length = header.u32();
  // Checked before the body has arrived, so that an excessive length is refused at once instead of
  // being buffered for.
  if (length > kMaxMessageBytes) {
    broken_ = true;
    return std::nullopt;
  }
  // Nothing is consumed yet; the next call reads the same length again.
  if (available - 4 < length) {
    return std::nullopt;
  }
  // The decoded message owns copies of its texts, so it stays valid when the buffer is erased
  // below.
  std::optional<Message> message = decode(std::string_view(buffer_).substr(offset_ + 4, length));
  offset_ += 4 + std::size_t{length};
  if (!message) {
    broken_ = true;
    return std::nullopt;
  }
  // Consumed bytes are dropped once they make up most of the buffer, so that a long
  // exchange neither keeps them nor moves the rest for every message.
  if (offset_ > buffer_.size() / 2) {
    // More bytes are dropped than moved: with 60 of 100 consumed, 40 move to the front.
    buffer_.erase(0, offset_);
    offset_ = 0;
  }
  return message;
}

}  // namespace talvenor::symbolication::protocol
