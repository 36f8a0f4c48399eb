#pragma once

// The one place that sees LLVM. It is compiled as C++17, the language LLVM's headers are
// written for (their JSON support does not build as C++20 with some compilers), so this
// header uses nothing newer and nothing of ours.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace talvenor::symbolication::detail {

struct Frame {
  std::string symbol;
  std::uint64_t symbolOffset = 0;
  std::optional<std::string> sourceFile;
  std::optional<std::int64_t> sourceLine;
  bool isInline = false;
};

// One LLVM symbolizer, which opens each file once and keeps it.
class LlvmSymbolizer {
 public:
  // Separate debug files are looked for by build identifier under `debugRoot`.
  explicit LlvmSymbolizer(std::string debugRoot);
  ~LlvmSymbolizer();
  LlvmSymbolizer(const LlvmSymbolizer&) = delete;
  LlvmSymbolizer& operator=(const LlvmSymbolizer&) = delete;

  // The frames at an address of the file (as linked), inlined entries first; empty when
  // the file cannot be read or has no symbol there.
  std::vector<Frame> lookUp(const std::string& file, std::uint64_t fileAddress);

  // Reads an ELF file and its separate debug file ahead of lookups, as far as a lookup
  // in any of its units needs them, unless its compressed debug sections inflate to more
  // than `budget` bytes; what they take is deducted from it. May run on one other thread
  // than lookUp()'s, which never waits for it: a lookup takes up the file once it is read,
  // where the path still names the same file, and reads it itself before then. True where
  // the file was read for later.
  bool prepare(const std::string& file, std::uint64_t& budget);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace talvenor::symbolication::detail
