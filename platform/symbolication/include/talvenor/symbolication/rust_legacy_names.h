#pragma once

// Kept to C++17: the part of the symbolizer that sees LLVM uses it.

#include <optional>
#include <string>
#include <string_view>

namespace talvenor::symbolication {

// Rust's legacy symbol names, as rustc writes them by default for a crate's own code:
// an Itanium-style nested name, _ZN 3foo 3bar 17h0123456789abcdef E, whose elements are
// Rust path segments with their punctuation escaped and whose last element is a hash.
// Returns the Rust path, "foo::bar": the hash dropped, `$LT$`, `$u7b$` and the other
// escapes decoded, ".." read as "::", the `_` before an element that starts with an
// escape dropped. A ".llvm.N" suffix that optimisation adds is dropped; another suffix
// after the name, such as ".cold", is kept as the C++ demangler shows it: " (.cold)".
// Absent for anything else, a C++ name or a damaged one, which the C++ demangler names.
std::optional<std::string> demangleRustLegacy(std::string_view mangled);

}  // namespace talvenor::symbolication
