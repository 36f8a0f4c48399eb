#pragma once

// What the symbolizer and its server process say to each other over their socket. Every
// message is a 32-bit length and that many bytes: a kind byte, then the kind's fields.
// Numbers are little-endian, text is a 32-bit length and its bytes.
//
//   hello    the server, once it is ready: the protocol version
//   request  the client: an identifier, whether it wants the answers, one file and the
//            addresses in it (as the file is linked) to look up
//   started  the server, as it takes up a request: its identifier
//   reply    the server, one per request and in their order: the identifier and, when
//            asked for, one list of frames per address
//   prepare  the client, to a server waiting for a capture: files to open and parse while
//            it is idle; nothing is said back
//
// A request names one file only, and the server says when it starts on one, so that a
// server that dies or hangs between "started" and the reply is known to have done so on
// that file (and one that dies between requests on none). A request that wants no
// answers (the client's prepare()) still gets a reply, so that the client knows how far
// the server has come.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "talvenor/crashreport/crashed_process.h"

namespace talvenor::symbolication::protocol {

// Told in the hello: a server of another version is not used.
inline constexpr std::uint32_t kVersion = 2;

// The longest message either side accepts. A request carries one file's addresses (a
// capture asks for a few thousand), a reply their frames (a few hundred bytes each);
// anything longer is a fault of the other side, not a request to honour.
inline constexpr std::uint32_t kMaxMessageBytes = 64u << 20;

struct Request {
  std::uint64_t id = 0;
  bool wantsAnswers = true;
  std::string file;
  std::vector<std::uint64_t> addresses;
};

// The most files one prepare message names.
inline constexpr std::size_t kMaxPreparedFiles = 64;

struct Reply {
  std::uint64_t id = 0;
  // Empty for a request that wanted none; else one list per address of the request.
  std::vector<std::vector<SymbolicatedFrame>> answers;
};

// One message taken off the stream: which kind, and the decoded fields of that kind.
struct Message {
  enum class Kind { kHello, kRequest, kStarted, kReply, kPrepare };
  Kind kind = Kind::kHello;
  std::uint32_t version = 0;  // hello
  std::uint64_t started = 0;  // started: the request's identifier
  Request request;
  Reply reply;
  std::vector<std::string> prepare;  // prepare: the files, at most kMaxPreparedFiles
};

// A whole message, its length in front, ready to be written.
std::string encodeHello();
std::string encodeStarted(std::uint64_t id);
std::string encode(const Request& request);
std::string encode(const Reply& reply);
std::string encodePrepare(const std::vector<std::string>& files);

// Cuts a byte stream into messages. Bytes are added as they arrive; next() gives the next
// whole message, nothing while one is incomplete, and marks the stream broken for a
// message that is too long or does not decode (nothing more comes from it then).
class MessageReader {
 public:
  void add(std::string_view bytes) { buffer_.append(bytes); }
  std::optional<Message> next();
  bool broken() const { return broken_; }
  void clear() {
    buffer_.clear();
    offset_ = 0;
    broken_ = false;
  }

 private:
  std::string buffer_;
  std::size_t offset_ = 0;  // where the first unread message starts
  bool broken_ = false;
};

}  // namespace talvenor::symbolication::protocol
