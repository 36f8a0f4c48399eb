// The symbolizer's readers of image files (symbol tables, DWARF, compressed sections,
// debug links), run in this process rather than in the server that contains their faults
// in a capture, so that the sanitizers see them. The input is the addresses to look up,
// then the file:
//   u8 N (1 to 8 addresses: N % 8 + 1), N little-endian u64 addresses as the file is
//   linked, the file's bytes.
// Seeds come from fuzz/make_symbolizer_seeds. Every answer must be a well-formed chain:
// inlined entries first, the containing function last.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "fuzz_task.h"
#include "llvm_symbolizer.h"

namespace {

using talvenor::fuzz::require;

constexpr unsigned kMaxAddresses = 8;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static talvenor::fuzz::MemoryFile file;
  talvenor::fuzz::InputReader input(talvenor::fuzz::bytesOf(data, size));
  const unsigned count = input.take<std::uint8_t>() % kMaxAddresses + 1;
  std::vector<std::uint64_t> addresses;
  for (unsigned i = 0; i < count; ++i) {
    addresses.push_back(input.take<std::uint64_t>());
  }
  const auto image = input.rest();
  if (image.empty()) {
    return 0;
  }
  file.assign(image);

  // A new symbolizer for each input: it keeps what it read of a file by the file's path.
  talvenor::symbolication::detail::LlvmSymbolizer symbolizer("/nonexistent/debug-root");
  for (const std::uint64_t address : addresses) {
    const auto frames = symbolizer.lookUp(file.path().string(), address);
    for (std::size_t i = 0; i < frames.size(); ++i) {
      require(frames[i].isInline == (i + 1 < frames.size()),
              "inlined entries come first and the containing function last");
      require(!frames[i].symbol.empty(), "a frame without a name");
    }
  }
  return 0;
}
