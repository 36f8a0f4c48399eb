// The scrubbing of a minidump before it leaves the machine, over bytes that may be anything
// (a file beside a report can be changed by whoever may write the store): the first byte
// says whether the environment may stay, the rest is the file. A result is itself a file the
// scrubbing reads again, and scrubbing it again changes nothing.

#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz_support.h"
#include "talvenor/minidump/minidump_redaction.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using talvenor::fuzz::require;
  if (size == 0) {
    return 0;
  }
  const bool environment = (data[0] & 1) != 0;
  const auto bytes = talvenor::fuzz::bytesOf(data + 1, size - 1);
  static_cast<void>(talvenor::minidump::minidumpStreams(bytes));
  const auto redacted = talvenor::minidump::redactedMinidump(bytes, environment);
  if (redacted) {
    const auto again = talvenor::minidump::redactedMinidump(*redacted, environment);
    require(again.has_value(), "a scrubbed minidump reads again");
    require(!again || *again == *redacted, "scrubbing a scrubbed minidump changes nothing");
  }
  return 0;
}
