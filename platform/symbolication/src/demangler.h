#pragma once

// Part of the symbolizer that sees LLVM: C++17.

#include <llvm/ADT/StringRef.h>

#include <string>
#include <unordered_map>

namespace talvenor::symbolication::detail {

// Readable names for mangled ones: Rust's legacy names as Rust spells them, everything
// else (C++, Rust's v0 names, D) as LLVM's demangler gives it, names that are not
// mangled unchanged. Names repeat (a loop's callee, a recursive function, the threads
// waiting in one place), so each is demangled once.
class Demangler {
 public:
  const std::string& operator()(llvm::StringRef mangled);

 private:
  std::unordered_map<std::string, std::string> demangled_;
};

}  // namespace talvenor::symbolication::detail
