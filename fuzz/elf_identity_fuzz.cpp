// The identity names later reads of an ELF file found on the machine (a folder of debug
// files may hold anything): its build id, link address and whether it has debug
// information, from bytes that may be anything. A build id found is the report's text of
// one: lower-case hexadecimal, of a whole number of bytes, at most 64 of them.

#include <cstddef>
#include <cstdint>

#include "elf_identity.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using talvenor::fuzz::require;
  const talvenor::files::SpanSource bytes(talvenor::fuzz::bytesOf(data, size));
  if (const auto identity = talvenor::latenames::readElfIdentity(bytes)) {
    const std::string& id = identity->buildID;
    require(!id.empty() && id.size() % 2 == 0 && id.size() <= 128, "a build id's length");
    for (const char c : id) {
      require((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'), "a build id's digits");
    }
    require(identity->linkAddress % 4096 == 0, "a link address on a page");
  }
  return 0;
}
