#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

// A stored minidump made fit to leave the machine, and what it holds, read from its bytes
// alone. The bytes are foreign: every offset and size in them is checked against the file.
namespace talvenor::minidump {

// The same file with its secrets scrubbed:
//  - the command line's stream holds its arguments redacted as redactedArguments() does:
//    the new stream is appended at the end of the file, its directory entry points at it,
//    and the old bytes are zeroed; where the memory holds the arguments as the kernel laid
//    them out (the stream's bytes in a row, at the top of the main thread's stack), each
//    redacted argument's secret is zeroed there too;
//  - unless `environment`, the environment's stream is zeroed and its directory entry made
//    an unused one (type 0), and so are the bytes of every memory range within the strings
//    at the top of the main thread's stack (from AT_RANDOM to a page past AT_EXECFN, as the
//    auxiliary vector's stream gives them), where the environment's strings lie.
// Every other byte is as it was. Absent when the bytes are no minidump it can read: a
// signature or version of another format, or a directory or stream that lies outside the
// file.
std::optional<std::vector<std::byte>> redactedMinidump(std::span<const std::byte> bytes,
                                                       bool environment);

// One entry of a minidump's directory.
struct StreamInfo {
  std::uint32_t type = 0;
  std::uint32_t size = 0;
  // "thread list", "command line", "annotations"... for the stream types the writer uses,
  // "unused" for type 0, else "stream 0x" and the type in hexadecimal.
  std::string name;

  friend bool operator==(const StreamInfo&, const StreamInfo&) = default;
};

// The directory's entries in their order; empty when the bytes are no minidump it can read
// (as for redactedMinidump()).
std::vector<StreamInfo> minidumpStreams(std::span<const std::byte> bytes);

}  // namespace talvenor::minidump
