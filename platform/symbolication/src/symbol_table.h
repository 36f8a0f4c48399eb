#pragma once

// Part of the symbolizer that sees LLVM: C++17.

#include <llvm/ADT/StringRef.h>
#include <llvm/Object/ELFObjectFile.h>

#include <cstdint>
#include <vector>

namespace talvenor::symbolication::detail {

// A symbol as a table lookup gives it; its name, as the file spells it (mangled), lies
// in the file's mapping.
struct TableSymbol {
  std::uint64_t address = 0;
  std::uint64_t size = 0;  // 0 when the table does not say
  llvm::StringRef name;
};

// The code and data symbols an ELF file defines, read once and sorted by address.
class SymbolTable {
 public:
  enum class Tables {
    kStatic,             // .symtab only (a separate debug file's)
    kStaticElseDynamic,  // .symtab, or .dynsym where stripping removed .symtab
  };

  SymbolTable() = default;
  SymbolTable(const llvm::object::ELFObjectFileBase& file, Tables tables);

  // The symbol the address lies in: the nearest one at or below it, unless that one has a
  // size that ends before the address. Of several symbols at one address the one with
  // the largest size counts, then the last in the table. Null when there is none.
  const TableSymbol* at(std::uint64_t address) const;

 private:
  std::vector<TableSymbol> symbols_;
};

}  // namespace talvenor::symbolication::detail
