/*
 * Keeps each readable name in a map whose entries do not move, so a returned reference stays valid
 * while the Demangler lives.
 */
#include "demangler.h"

#include <llvm/DebugInfo/Symbolize/Symbolize.h>

#include "talvenor/symbolication/rust_legacy_names.h"

namespace talvenor::symbolication::detail {

const std::string& Demangler::operator()(llvm::StringRef mangled) {
  std::string name = mangled.str();
  auto found = demangled_.find(name);
  if (found == demangled_.end()) {
    // Rust's legacy names also parse as C++ names, so LLVM would leave their hash in.
    std::optional<std::string> rust = demangleRustLegacy(name);
    std::string readable =
        rust ? std::move(*rust) : llvm::symbolize::LLVMSymbolizer::DemangleName(name, nullptr);
    found = demangled_.emplace(std::move(name), std::move(readable)).first;
  }
  return found->second;
}

}  // namespace talvenor::symbolication::detail
