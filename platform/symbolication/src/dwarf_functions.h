#pragma once

// Part of the symbolizer that sees LLVM: C++17.

#include <llvm/DebugInfo/DWARF/DWARFDie.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "demangler.h"

namespace talvenor::symbolication::detail {

// Names and starts of the functions and inlined instances debug information describes
// (DW_TAG_subprogram and DW_TAG_inlined_subroutine entries), for one DWARF context.
class DwarfFunctions {
 public:
  explicit DwarfFunctions(Demangler& demangler) : demangler_(demangler) {}

  // The function's full name: its linkage name demangled, found on the entry or on the
  // entries it refers to (DW_AT_abstract_origin, DW_AT_specification), as
  // "std::thread::_Invoker<...>::_M_invoke<0ul>(std::_Index_tuple<0ul>)". GCC gives no
  // linkage name to template instances and lambdas that exist only inlined; those are
  // named by their scopes instead, the namespaces, classes and functions that enclose
  // the declaration: "std::thread::_Invoker<...>::_M_invoke<0>", "main::<lambda>::operator()".
  // Empty when the entry has no name. Each entry is named once.
  const std::string& nameOf(const llvm::DWARFDie& function);

  // Where the range of the entry that holds the address starts: its low_pc, or for an
  // entry in several ranges (DW_AT_ranges), the first one holding the address.
  static std::optional<std::uint64_t> startOf(const llvm::DWARFDie& function,
                                              std::uint64_t address);

 private:
  using Key = std::pair<const llvm::DWARFUnit*, std::uint64_t>;

  const std::string& nameOf(const llvm::DWARFDie& function, int depth);
  const std::string& scopeOf(const llvm::DWARFDie& scope, int depth);

  Demangler& demangler_;
  std::map<Key, std::string> names_;
  std::map<Key, std::string> scopes_;
};

}  // namespace talvenor::symbolication::detail
